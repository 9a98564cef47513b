// An independent TLS implementation talks to our endpoint: the openssl
// command-line client and server, with Ed25519 keys and self-signed
// certificates, offering "varnel/agent/0". Shows that the layer is standard
// TLS 1.3 with ALPN and that the records inside are what the peer sees.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "transport/tests/transport/harness.hpp"

namespace va::transport {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
// Our side offers this in every case; the openssl peers are set up to offer it, offer something
// else or offer nothing.
const std::string alpn = "varnel/agent/0";

// Reads the whole file as bytes; a missing file gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `command` through the shell and gives its standard output and error.
std::string capture(const std::string& command) {
  std::string out;
  // If popen fails, the result stays empty; pclose's exit status is dropped, so only the output is
  // checked.
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

// A per-process temp directory with an Ed25519 key and a self-signed certificate for the openssl
// peer, plus that key's public half as the NodeId our endpoint must see.
class OpensslInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips every test when there is no openssl program on the path.
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl program";
    dir_ = ::testing::TempDir() + "/va-openssl-" + std::to_string(::getpid());
    std::system(fmt::format("mkdir -p '{}'", dir_).c_str());
    // Creates the key, a one-day self-signed certificate and the public key exported as DER.
    ASSERT_EQ(
        std::system(fmt::format("cd '{}' && openssl genpkey -algorithm ed25519 -out key.pem 2>/dev/null && "
                                "openssl req -new -x509 -key key.pem -out cert.pem -subj /CN=peer -days 1 "
                                "2>/dev/null && openssl pkey -in key.pem -pubout -outform DER -out pub.der",
                                dir_)
                        .c_str()),
        0);
    auto der = slurp(dir_ + "/pub.der");
    ASSERT_GE(der.size(), 32u);
    // An Ed25519 public key in DER SubjectPublicKeyInfo ends with the 32 raw key bytes, and those
    // bytes become the peer's node id.
    auto raw = der.substr(der.size() - 32);
    peer_key_ = *NodeId::from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), 32));
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(fmt::format("rm -rf '{}'", dir_).c_str());
  }
  // Port 0 picks a free port; the probe closes on return, leaving the port for openssl to bind.
  static std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
  }

  std::string dir_;
  NodeId peer_key_;
  Loop loop_;
};

TEST_F(OpensslInterop, OurDiallerTalksToOpensslServer) {
  struct Case {
    std::string server_alpn;
    bool connects;
  };
  // s_server offering our protocol must accept; offering only "other/1" must fail the handshake.
  for (const Case& c : {Case{alpn, true}, Case{"other/1", false}}) {
    auto port = free_port();
    // The server's standard input stays open (it would end the session at
    // end of input); it ends by itself after one connection.
    std::string out_file = dir_ + "/s_server.out";
    // -Verify 1 makes s_server demand a client certificate, -naccept 1 ends it after one
    // connection, and -msg traces the handshake into out_file.
    FILE* server =
        ::popen(fmt::format("cd '{}' && exec timeout 20 openssl s_server -accept 127.0.0.1:{} -cert cert.pem "
                            "-key key.pem -tls1_3 -alpn {} -Verify 1 -naccept 1 -msg >'{}' 2>&1",
                            dir_, port, c.server_alpn, out_file)
                    .c_str(),
                "w");
    ASSERT_NE(server, nullptr);
    // Default config: no relay, and dials go straight to an address.
    auto client = *Endpoint::bind(loop_.executor(), EndpointConfig{});
    std::expected<Connection, TransportError> conn = std::unexpected(TransportError::connect("not tried"));
    // Retries every 50 ms, for about 5 s at most, while s_server is not yet listening ("cannot
    // reach"); any other outcome stops the loop.
    for (int attempt = 0; attempt < 100; ++attempt) {
      conn = loop_.run(client.connect_direct({asio::ip::make_address("127.0.0.1"), port}, peer_key_, alpn));
      if (conn || conn.error().display().find("cannot reach") == std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    if (!c.connects) {
      ASSERT_FALSE(conn.has_value());
      EXPECT_EQ(conn.error().display(), "handshake failed: tlsv1 alert no application protocol");
      ::pclose(server);
      continue;
    }
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    EXPECT_EQ(conn->remote_node_id(), peer_key_);
    // Sends one line, ends the stream and closes with a reason, which ends s_server's single
    // session.
    loop_.run([&]() -> asio::awaitable<void> {
      auto stream = co_await conn->open_bi();
      co_await stream->first.write(std::string_view("hello over tls"));
      co_await stream->first.finish();
      co_await conn->close(0, "Shutdown");
    });
    ::pclose(server);
    // The server's trace of the handshake: TLS 1.3, our Ed25519 client
    // certificate, the one protocol offered and selected.
    std::string output = slurp(out_file);
    // "varnel node" is the common name of the certificate our endpoint presents as a client.
    for (const char* seen :
         {"<<< TLS 1.3, Handshake", "ALPN protocols advertised by the client: varnel/agent/0",
          "ALPN protocols selected: varnel/agent/0", "Peer signature type: ed25519",
          "depth=0 CN = varnel node", "CIPHER is TLS_"}) {
      EXPECT_NE(output.find(seen), std::string::npos) << seen << "\n" << output;
    }
  }
}

TEST_F(OpensslInterop, OpensslClientTalksToOurListener) {
  // Used without a relay: accept_direct takes raw TCP sockets from the acceptor below.
  auto server = *Endpoint::bind(loop_.executor(), EndpointConfig{.alpns = {alpn}});
  struct Case {
    std::string client_flags;
    bool accepted;
    std::string client_sees;
  };
  // With our protocol the client connects; offering no ALPN at all and offering an unknown name
  // are both refused with a no-application-protocol alert.
  const std::vector<Case> cases = {
      {"-alpn " + alpn, true, "ALPN protocol: " + alpn},
      {"", false, "no application protocol"},
      {"-alpn varnel/unknown/0", false, "no application protocol"},
  };
  for (const auto& c : cases) {
    // A fresh acceptor and port for each case.
    tcp::acceptor acceptor(loop_.io(), {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acceptor.local_endpoint().port();
    // Accepts one socket, sends "hi", flushes and closes with reason Shutdown; the result is the
    // peer's node id or the handshake error.
    auto accepted = loop_.spawn([&]() -> asio::awaitable<std::expected<NodeId, TransportError>> {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      auto conn = co_await server.accept_direct(std::move(socket));
      if (!conn) co_return std::unexpected(conn.error());
      auto stream = co_await conn->open_bi();
      co_await stream->first.write(std::string_view("hi"));
      co_await stream->first.flush();
      co_await conn->close(0, "Shutdown");
      co_return conn->remote_node_id();
    });
    // With -ign_eof, s_client keeps reading after its empty standard input ends, so it prints what
    // our side sends until the connection closes. capture returns once s_client exits.
    std::string output =
        capture(fmt::format("cd '{}' && timeout 20 openssl s_client -connect 127.0.0.1:{} -cert "
                            "cert.pem -key key.pem -tls1_3 {} -ign_eof </dev/null",
                            dir_, port, c.client_flags));
    auto result = accepted.get();
    EXPECT_NE(output.find(c.client_sees), std::string::npos) << output;
    if (c.accepted) {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      EXPECT_EQ(*result, peer_key_) << "the client's certificate key is its node id";
      EXPECT_NE(output.find("TLSv1.3"), std::string::npos);
      EXPECT_NE(output.find("Peer signature type: ed25519"), std::string::npos) << output;
      // s_client prints received data as raw bytes, so the record carrying "hi" shows up header
      // and all; the explicit length of 7 keeps the embedded zero bytes.
      EXPECT_NE(output.find(std::string("\x00\x00\x00\x00\x02hi", 7)), std::string::npos) << output;
      // The close reason travels inside a record and appears in the client's output.
      EXPECT_NE(output.find("Shutdown"), std::string::npos) << output;
    } else {
      EXPECT_FALSE(result.has_value());
    }
  }
}

}  // namespace
}  // namespace va::transport
