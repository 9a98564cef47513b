// A relay reached by https: its certificate is checked against the trusted
// roots and the host name before any relay line is exchanged, and the nodes'
// own TLS session runs inside that TLS connection.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "transport/tests/transport/harness.hpp"

namespace va::transport {
namespace {

using namespace testing;
using namespace std::chrono_literals;
const std::string alpn = "varnel/agent/0";

// Each test creates a test authority and a relay certificate with the openssl program, starts a
// relay that serves TLS with them, and removes the files afterwards.
class HttpsRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl program";
    // The process id keeps directories of concurrent runs apart; a skipped test leaves dir_ empty,
    // and TearDown checks that before removing anything.
    dir_ = ::testing::TempDir() + "/va-https-relay-" + std::to_string(::getpid());
    // A test authority and a relay certificate for "localhost" signed by it.
    ASSERT_EQ(
        std::system(
            fmt::format("mkdir -p '{0}' && cd '{0}' && "
                        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
                        "-out ca.pem -subj /CN=test-ca -days 1 2>/dev/null && "
                        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout relay.key "
                        "-out relay.csr -subj /CN=localhost 2>/dev/null && "
                        "printf 'subjectAltName=DNS:localhost\\n' > ext.cnf && "
                        "openssl x509 -req -in relay.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                        "-out relay.pem -days 1 -extfile ext.cnf 2>/dev/null",
                        dir_)
                .c_str()),
        0);
    relay::RelayOptions options;
    options.tls_cert_file = dir_ + "/relay.pem";
    options.tls_key_file = dir_ + "/relay.key";
    // relay_ is optional, so the relay starts only after its certificate files exist.
    relay_.emplace(options);
  }
  void TearDown() override {
    // The relay is stopped before its certificate files are deleted.
    relay_.reset();
    if (!dir_.empty()) std::system(fmt::format("rm -rf '{}'", dir_).c_str());
  }
  // host goes into the relay URL and is the name checked against the certificate; trust makes the
  // test authority a trusted root.
  EndpointConfig config(const std::string& host, bool trust, std::vector<std::string> alpns = {}) {
    EndpointConfig c;
    c.relays.push_back(
        *RelayUrl::parse(fmt::format("https://{}:{}", host, relay_->relay().local_endpoint().port())));
    c.alpns = std::move(alpns);
    if (trust) c.relay_ca_file = dir_ + "/ca.pem";
    // The relay listens on 127.0.0.1; its certificate names "localhost".
    c.resolve =
        [](std::string host) -> asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> {
      // Only "localhost" resolves, to the loopback address the relay listens on; any other name
      // fails.
      if (host != "localhost") co_return std::unexpected("unknown host " + host);
      co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
    };
    return c;
  }

  std::string dir_;
  std::optional<RelayRunner> relay_;
  Loop loop_;
};

// The server echoes whatever arrives on the client's stream and finishes its side; the client
// checks that the echo equals what it sent.
TEST_F(HttpsRelay, NodesTalkThroughATlsRelay) {
  auto server = *Endpoint::bind(loop_.executor(), config("localhost", true, {alpn}));
  // Waits up to 5 s for the server to register at the relay, so the client's connect can find it.
  ASSERT_TRUE(loop_.run(server.wait_registered(5s)));
  auto client = *Endpoint::bind(loop_.executor(), config("localhost", true));
  auto echoed = loop_.spawn([&]() -> asio::awaitable<std::string> {
    auto conn = co_await server.accept();
    auto stream = co_await conn->accept_bi();
    auto all = co_await drain(stream->second);
    co_await stream->first.write(all.bytes);
    co_await stream->first.finish();
    // The echo coroutine ends only after the client's close(0, "Shutdown") has reached the server.
    co_await conn->closed();
    co_return std::string(all.bytes.begin(), all.bytes.end());
  });
  auto body = pattern(300'000);
  auto back = loop_.run([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    auto conn = co_await client.connect(server.node_id(), alpn);
    EXPECT_TRUE(conn.has_value()) << conn.error().display();
    auto stream = co_await conn->open_bi();
    co_await stream->first.write(body);
    co_await stream->first.finish();
    auto all = co_await drain(stream->second);
    co_await conn->close(0, "Shutdown");
    co_return all.bytes;
  });
  EXPECT_EQ(back, body);
  EXPECT_EQ(echoed.get().size(), body.size());
}

TEST_F(HttpsRelay, UntrustedOrMisnamedRelayIsRefused) {
  struct Case {
    const char* host;
    bool trust;
  };
  // First case: the right name but no trusted authority; second: the trusted authority but an
  // address that the certificate, naming only localhost, does not match.
  for (const auto& c : {Case{"localhost", false}, Case{"127.0.0.1", true}}) {
    auto client = *Endpoint::bind(loop_.executor(), config(c.host, c.trust));
    // The dialled key is random; the failure happens at the relay's TLS before it matters.
    auto result = loop_.run(client.connect(SecretKey::generate().public_key(), alpn));
    ASSERT_FALSE(result.has_value()) << c.host;
    EXPECT_EQ(result.error().display(),
              fmt::format("TLS to relay https://{}:{} failed: certificate verify failed", c.host,
                          relay_->relay().local_endpoint().port()));
  }
}

}  // namespace
}  // namespace va::transport
