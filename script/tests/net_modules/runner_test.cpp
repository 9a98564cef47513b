// The tcp table's TLS connections against `openssl s_server` (versions,
// offered lists, server name indication, names and trust), and jobs
// abandoned in the middle of every network call: nothing of them stays open.
// The scripts run on this process's runner, whose name resolution points at
// a DNS peer of the test.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/src/log/log.hpp"
#include "net/src/dns/resolver.hpp"
#include "net/src/dns/system_names.hpp"
#include "net/tests/support/peak_memory.hpp"
#include "script/src/api/host.hpp"
#include "script/tests/net_modules/rig.hpp"
#include "script/tests/runtime/job_rig.hpp"

namespace va::script::net_test {
namespace {

using script::testing::JobRun;

const std::string kMemoryError = "memory error: not enough memory";

JobRun run_with_timeout(const std::string& script, std::chrono::milliseconds timeout) {
  auto [job, rx] = script::testing::make_job({script});
  job.timeout = timeout;
  const auto start = std::chrono::steady_clock::now();
  ScriptRunner::instance().submit(std::move(job));
  // The job's own limit ends it; the wait here only catches one that never ends.
  return script::testing::collect(rx, start, timeout + 60s);
}

std::string result(const JobRun& run) {
  if (run.value()) return run.value()->to_json();
  auto text = run.error();
  return "error: " + text.substr(0, text.find('\n'));
}

bool sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Certificates for the servers: a trusted CA (the process's trust store),
// leaves it issued for localhost and 127.0.0.1 and for another name, and a
// leaf for localhost from a CA nobody trusts.
class Certificates {
 public:
  explicit Certificates(const std::filesystem::path& dir) : dir_(dir) {
    ok_ = ca("ca") && ca("rogue") && leaf("good", "ca", "DNS:localhost,IP:127.0.0.1") &&
          leaf("other", "ca", "DNS:other.test") && leaf("stranger", "rogue", "DNS:localhost,IP:127.0.0.1") &&
          leaf("idn", "ca", "DNS:xn--bcher-kva.test");
  }
  bool ok() const { return ok_; }
  std::string cert(const std::string& name) const { return (dir_ / (name + ".pem")).string(); }
  std::string key(const std::string& name) const { return (dir_ / (name + ".key")).string(); }

 private:
  bool ca(const std::string& name) {
    return sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" +
              name + " -keyout " + key(name) + " -out " + cert(name));
  }
  bool leaf(const std::string& name, const std::string& issuer, const std::string& alt) {
    const std::string ext = (dir_ / (name + ".ext")).string();
    std::FILE* f = std::fopen(ext.c_str(), "w");
    std::fprintf(f, "subjectAltName=%s\nextendedKeyUsage=serverAuth\n", alt.c_str());
    std::fclose(f);
    return sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name +
              " -keyout " + key(name) + " -out " + (dir_ / (name + ".csr")).string()) &&
           sh("openssl x509 -req -days 2 -in " + (dir_ / (name + ".csr")).string() + " -CA " + cert(issuer) +
              " -CAkey " + key(issuer) + " -CAcreateserial -extfile " + ext + " -out " + cert(name));
  }
  std::filesystem::path dir_;
  bool ok_ = false;
};

class OnRunner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    certs_ = new Certificates(dir_->path());
    if (!test::have_program(python())) return;
    dns_ =
        new RunningPeer(start_peer(*dir_, {"dns", "answer", std::to_string(test::free_port())}, "dns.log"));
    if (dns_->port == 0) return;
    // Both resolvers of the process (the shared one, and the one of the
    // callers that resolve as the system does) ask only that peer; the
    // second reads the hosts file first, as the system does ("localhost").
    const std::string peer = "127.0.0.1:" + std::to_string(dns_->port);
    if (auto resolver = net::Resolver::create({.servers = {peer}, .use_hosts_file = false}))
      net::install_shared_resolver(*resolver);
    if (auto resolver = net::Resolver::create({.servers = {peer}, .use_hosts_file = true}))
      net::install_system_resolver(*resolver);
    // The one trust store of this process's TLS configuration.
    ::setenv("SSL_CERT_FILE", certs_->cert("ca").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete dns_;
    delete certs_;
    delete dir_;
  }
  void SetUp() override {
    if (!test::have_program(python()) || !test::have_program("openssl"))
      GTEST_SKIP() << "python3 or openssl missing";
    ASSERT_TRUE(certs_->ok());
    ASSERT_NE(dns_->port, 0);
  }

  static TempDir* dir_;
  static Certificates* certs_;
  static RunningPeer* dns_;
};
TempDir* OnRunner::dir_ = nullptr;
Certificates* OnRunner::certs_ = nullptr;
RunningPeer* OnRunner::dns_ = nullptr;

// An `openssl s_server` with these options (which may ask for its status
// page), otherwise reversing what it receives; it runs without input.
struct TlsServer {
  TlsServer(const TempDir& dir, std::vector<std::string> options, const std::string& log)
      : port(test::free_port()) {
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port)};
    // A web status page when asked for, else the reversing echo.
    if (std::find(options.begin(), options.end(), "-www") == options.end()) argv.push_back("-rev");
    argv.insert(argv.end(), options.begin(), options.end());
    peer = std::make_unique<Child>(argv, dir.path() / log);
    ready = peer->wait_for("ACCEPT").has_value();
  }
  // The server's report of the handshake once each of `lines` (the start of
  // a line) is there with its line feed: the report is written a piece at a
  // time, and a busy machine may show any part of it alone. The wait ends
  // early only when the server ends.
  std::string report(const std::vector<std::string>& lines) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      std::string out = peer->out();
      const bool complete = std::ranges::all_of(lines, [&](const std::string& line) {
        const auto at = out.find(line);
        return at != std::string::npos && out.find('\n', at) != std::string::npos;
      });
      if (complete || std::chrono::steady_clock::now() > until || peer->wait(0ms)) return out;
      std::this_thread::sleep_for(20ms);
    }
  }
  uint16_t port;
  std::unique_ptr<Child> peer;
  bool ready = false;
};

std::string connect_tls(const std::string& host, uint16_t port) {
  return "local c = tcp.connect_tls('" + host + "', " + std::to_string(port) + ") return type(c)";
}

TEST_F(OnRunner, TlsVersionsAndOfferedLists) {
  struct Case {
    std::string version_option;
    std::string protocol;
    std::string cipher;
  };
  const Case cases[] = {
      {"-tls1_3", "Protocol version: TLSv1.3", "Ciphersuite: TLS_AES_256_GCM_SHA384"},
      {"-tls1_2", "Protocol version: TLSv1.2", "Ciphersuite: ECDHE-ECDSA-AES256-GCM-SHA384"},
  };
  for (const auto& c : cases) {
    TlsServer server(*dir_, {c.version_option, "-cert", certs_->cert("good"), "-key", certs_->key("good")},
                     "s_server" + c.version_option + ".log");
    ASSERT_TRUE(server.ready) << server.peer->out();
    EXPECT_EQ(result(run_with_timeout(connect_tls("127.0.0.1", server.port), 10s)), "\"userdata\"");
    auto report = server.report(
        {c.protocol, c.cipher, "Client cipher list: ", "Supported groups: ", "Signature Algorithms: "});
    EXPECT_NE(report.find(c.protocol), std::string::npos) << report;
    EXPECT_NE(report.find(c.cipher), std::string::npos) << report;
    // Exactly the configured suites, groups and schemes, in order.
    EXPECT_NE(report.find(
                  "Client cipher list: TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:"
                  "TLS_CHACHA20_POLY1305_SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                  "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:"
                  "ECDHE-RSA-CHACHA20-POLY1305"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("Supported groups: x25519:secp256r1:secp384r1\n"), std::string::npos) << report;
    EXPECT_NE(
        report.find("Signature Algorithms: ECDSA+SHA384:ECDSA+SHA256:ed25519:RSA-PSS+SHA512:RSA-PSS+SHA384:"
                    "RSA-PSS+SHA256:RSA+SHA512:RSA+SHA384:RSA+SHA256\n"),
        std::string::npos)
        << report;
  }
}

TEST_F(OnRunner, TlsNamesAndTrust) {
  // The server presents the other name's certificate unless the client names
  // localhost in its hello: only a DNS name sends that name.
  TlsServer sni(*dir_,
                {"-cert", certs_->cert("other"), "-key", certs_->key("other"), "-servername", "localhost",
                 "-cert2", certs_->cert("good"), "-key2", certs_->key("good")},
                "s_server-sni.log");
  ASSERT_TRUE(sni.ready);
  EXPECT_EQ(result(run_with_timeout(connect_tls("localhost", sni.port), 10s)), "\"userdata\"");
  auto failed = result(run_with_timeout(connect_tls("127.0.0.1", sni.port), 10s));
  EXPECT_NE(failed.find("certificate verify failed"), std::string::npos) << failed;

  struct Case {
    std::string cert;
    std::string host;
  };
  const Case refused[] = {
      {"other", "127.0.0.1"},  // issued for another name
      {"other", "localhost"},
      {"stranger", "localhost"},  // issued by a CA nobody trusts
      {"stranger", "127.0.0.1"},
  };
  for (const auto& c : refused) {
    TlsServer server(*dir_, {"-cert", certs_->cert(c.cert), "-key", certs_->key(c.cert)},
                     "s_server-" + c.cert + ".log");
    ASSERT_TRUE(server.ready);
    auto got = result(run_with_timeout(connect_tls(c.host, server.port), 10s));
    EXPECT_NE(got.find("error: certificate verify failed"), std::string::npos)
        << c.cert << " " << c.host << ": " << got;
  }
  // A name the shared resolver does not know: the resolver's error, no connection.
  auto got = result(run_with_timeout(connect_tls("missing.test", 1), 10s));
  EXPECT_TRUE(got.starts_with("error: DNS")) << got;
}

TEST_F(OnRunner, TlsConnectionCarriesPackets) {
  auto peer = start_peer(*dir_, {"framed", certs_->cert("good"), certs_->key("good")}, "framed-tls.log");
  ASSERT_NE(peer.port, 0);
  const std::string port = std::to_string(peer.port);
  EXPECT_EQ(result(run_with_timeout("local c = tcp.connect_tls('localhost', " + port +
                                        ") c:write_json_packet({a = {1, 'x'}}) return c:read_json_packet()",
                                    10s)),
            "{\"a\":[1,\"x\"]}");
  // A TLS connection never becomes the current connection.
  EXPECT_EQ(
      result(run_with_timeout("local c = tcp.connect_tls('127.0.0.1', " + port + ") return tcp.recv()", 10s)),
      "error: no active tcp connection");
}

// A script's tcp.connect to an internationalised name: the name server is
// asked for its ASCII form, and the connection is made.
TEST_F(OnRunner, AnInternationalisedNameIsAskedInItsAsciiForm) {
  test::SilentListener listener;
  EXPECT_EQ(result(run_with_timeout("local c = tcp.connect('b\xC3\xBC"
                                    "cher.test', " +
                                        std::to_string(listener.port) + ") return type(c)",
                                    10s)),
            "\"userdata\"");
  const auto asked = dns_->output();
  EXPECT_NE(asked.find("query xn--bcher-kva.test. 1 1"), std::string::npos) << asked;
  // Never the name's UTF-8 bytes.
  EXPECT_TRUE(std::ranges::all_of(asked, [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
      << asked;
  // Over TLS the ASCII form is the server name sent and the one the
  // certificate is checked against.
  TlsServer server(*dir_,
                   {"-cert", certs_->cert("other"), "-key", certs_->key("other"), "-servername",
                    "xn--bcher-kva.test", "-cert2", certs_->cert("idn"), "-key2", certs_->key("idn")},
                   "s_server-idn.log");
  ASSERT_TRUE(server.ready);
  EXPECT_EQ(result(run_with_timeout(connect_tls("b\xC3\xBC"
                                                "cher.test",
                                                server.port),
                                    10s)),
            "\"userdata\"");
}

TEST_F(OnRunner, PacketsAndReadsAreLogged) {
  auto peer = start_peer(*dir_, {"framed"}, "framed-log.log");
  ASSERT_NE(peer.port, 0);
  const std::string c = "local c = tcp.connect('127.0.0.1', " + std::to_string(peer.port) + ") ";
  log::ScopedCapture capture(log::Level::Debug);
  EXPECT_EQ(result(run_with_timeout(c + "c:write_json_packet('hi') c:write_json_packet(nil) return 1", 10s)),
            "1");
  EXPECT_EQ(capture.sink().count("Wrote 4 bytes", "lua.tcp"), 2u);
  EXPECT_EQ(result(run_with_timeout(c + "tcp.send('send 616263\\n') return c:read_str()", 10s)), "\"abc\"");
  EXPECT_EQ(capture.sink().count("Read 3 bytes", "lua.tcp"), 1u);
  EXPECT_EQ(result(run_with_timeout(c + "tcp.send('send \\n') return c:read_json()", 10s)).find("error: EOF"),
            0u);
  EXPECT_EQ(capture.sink().count("Read 0 bytes", "lua.tcp"), 1u);
}

// Certificate validation of http calls: on unless the option is the boolean false.
TEST_F(OnRunner, HttpsVerifyOption) {
  TlsServer server(*dir_, {"-www", "-cert", certs_->cert("stranger"), "-key", certs_->key("stranger")},
                   "s_server-www.log");
  ASSERT_TRUE(server.ready);
  const std::string url = "'https://127.0.0.1:" + std::to_string(server.port) + "/'";
  struct Case {
    std::string options;
    bool validated;
  };
  const Case cases[] = {
      {"nil", true}, {"{verify = true}", true}, {"{verify = 'false'}", true}, {"{verify = false}", false}};
  for (const auto& c : cases) {
    auto got =
        result(run_with_timeout("return http.get(" + url + ", nil, nil, " + c.options + ").status", 10s));
    if (c.validated) {
      EXPECT_EQ(got.find("error: "), 0u) << c.options << ": " << got;
    } else {
      EXPECT_EQ(got, "200") << c.options;
    }
  }
  // The trusted server's certificate passes.
  TlsServer trusted(*dir_, {"-www", "-cert", certs_->cert("good"), "-key", certs_->key("good")},
                    "s_server-www2.log");
  ASSERT_TRUE(trusted.ready);
  EXPECT_EQ(result(run_with_timeout(
                "return http.get('https://localhost:" + std::to_string(trusted.port) + "/').status", 10s)),
            "200");
}

// Every call, abandoned by its job's time-out while it waits on a peer,
// leaves no socket of this process open.
TEST_F(OnRunner, AbandonedCallsCloseTheirSockets) {
  auto http = start_peer(*dir_, {"http"}, "http.log");
  auto framed = start_peer(*dir_, {"framed"}, "framed.log");
  auto ws = start_peer(*dir_, {"ws"}, "ws.log");
  ASSERT_TRUE(http.port && framed.port && ws.port);
  // A listener that never answers: connections complete, handshakes stall.
  test::SilentListener stall;
  ASSERT_NE(stall.port, 0);
  const std::string stall_port = std::to_string(stall.port);

  const std::string h = "'http://127.0.0.1:" + std::to_string(http.port);
  const std::string f = "tcp.connect('127.0.0.1', " + std::to_string(framed.port) + ")";
  const std::string w = "'ws://127.0.0.1:" + std::to_string(ws.port);
  // Each client's process-wide parts (transfer driver, resolver) exist
  // before the count is taken.
  run_with_timeout("http.get(" + h + "/status/200') ws.send_recv(" + w + "/echo', 'x') local c = " + f +
                       " tcp.connect_tls('localhost', 1)",
                   5s);
  struct Case {
    std::string what;
    std::string script;
  };
  const Case cases[] = {
      {"http", "return http.get(" + h + "/sleep?s=5')"},
      {"tcp.recv", "local c = " + f + " tcp.send('silent\\n') return tcp.recv()"},
      // 64 MiB in 1 MiB sends to a listener that never accepts: the socket
      // buffers fill and a send waits, while the job's memory stays small.
      {"tcp.send", "local c = tcp.connect('127.0.0.1', " + stall_port +
                       ") local s = string.rep('x', 1024 * 1024) for _ = 1, 64 do tcp.send(s) end"},
      {"read_str", "local c = " + f + " tcp.send('silent\\n') return c:read_str()"},
      {"read_json_packet", "local c = " + f + " tcp.send('hold 0000\\n') return c:read_json_packet()"},
      {"connect_tls", "return tcp.connect_tls('127.0.0.1', " + stall_port + ", 1)"},
      {"ws", "return ws.send_recv(" + w + "/silent', 'x')"},
      {"dns", "return dns.ping('127.0.0.1', 'example.test')"},
  };
  for (const auto& c : cases) {
    // A socket of an earlier job can still be on its way to closing when
    // this count is taken (the resolver's query socket closes only after the
    // answer has been handed back), so the count may settle below it; it
    // must not stay above it.
    const int before = open_sockets();
    auto run = run_with_timeout(c.script, 1500ms);
    EXPECT_EQ(run.error(), kTimeoutText) << c.what << ": " << result(run);
    EXPECT_LE(sockets_settled_at(before), before) << c.what;
  }
}

// Jobs that run at once, each script against its own time-out; how far the
// process's peak resident memory rose meanwhile; and each job's result.
struct ConcurrentRuns {
  std::vector<JobRun> runs;
  std::size_t grew = 0;
};

ConcurrentRuns run_together(const std::vector<std::string>& scripts, std::size_t memory_total) {
  va::testing::PeakMemory meter;
  std::vector<async::Receiver<SchedulerMessage>> receivers;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    auto [job, rx] = script::testing::make_job({scripts[i]}, ItemId::item(static_cast<uint64_t>(i + 1)));
    job.memory_total = memory_total;
    job.timeout = 60s;
    ScriptRunner::instance().submit(std::move(job));
    receivers.push_back(std::move(rx));
  }
  ConcurrentRuns out;
  for (auto& rx : receivers) out.runs.push_back(script::testing::collect(rx, start, 90s));
  auto growth = meter.growth_bytes();
  out.grew = static_cast<std::size_t>(std::max(0L, growth.value_or(0)));
  return out;
}

// Buffers filled from peers count against the budget of all jobs while they
// live: many jobs reading floods at once fail with the memory error without
// the process's memory rising much beyond that budget, and a read that fits
// is delivered whole.
TEST_F(OnRunner, PeerBuffersCountAgainstTheBudgetOfAllJobs) {
  constexpr std::size_t kTotal = std::size_t{64} << 20;
  constexpr std::size_t kSlack = std::size_t{200} << 20;
  const std::string flood = std::to_string(std::size_t{200} << 20);
  auto plain = start_peer(*dir_, {"flood", flood}, "flood.log");
  auto tls = start_peer(*dir_, {"flood", flood, certs_->cert("good"), certs_->key("good")}, "flood-tls.log");
  auto small = start_peer(*dir_, {"flood", std::to_string(std::size_t{8} << 20)}, "flood-small.log");
  auto ws = start_peer(*dir_, {"ws"}, "ws-big.log");
  ASSERT_TRUE(plain.port && tls.port && small.port && ws.port);
  const auto port = [](const RunningPeer& p) { return std::to_string(p.port); };
  const struct {
    const char* what;
    std::string script;
    int jobs;
  } cases[] = {
      {"tcp read_str", "local c = tcp.connect('127.0.0.1', " + port(plain) + ") return #c:read_str()", 8},
      {"tls read_str", "local c = tcp.connect_tls('127.0.0.1', " + port(tls) + ") return #c:read_str()", 8},
      {"ws 64 MiB message", "return #ws.send_recv('ws://127.0.0.1:" + port(ws) + "/big', 'x')", 4},
  };
  for (const auto& c : cases) {
    auto together =
        run_together(std::vector<std::string>(static_cast<std::size_t>(c.jobs), c.script), kTotal);
    std::printf("[ memory ] %d x %s, all jobs' budget %zu MiB: the peak grew by %zu MiB\n", c.jobs, c.what,
                kTotal >> 20, together.grew >> 20);
    for (const auto& run : together.runs) EXPECT_EQ(run.error(), kMemoryError) << c.what;
    EXPECT_LT(together.grew, kTotal + kSlack) << c.what;
    EXPECT_EQ(script_memory_in_use(), 0u) << c.what << ": every charge is given back";
  }
  // Within the budget, the same reads give everything.
  EXPECT_EQ(result(run_with_timeout(
                "local c = tcp.connect('127.0.0.1', " + port(small) + ") return #c:read_str()", 30s)),
            std::to_string(std::size_t{8} << 20));
  EXPECT_EQ(result(run_with_timeout("return #ws.send_recv('ws://127.0.0.1:" + port(ws) + "/big', 'x')", 60s)),
            std::to_string(std::size_t{64} << 20));
}

// Buffers that other code fills for a call (an HTTP body on the transfer
// thread, a program's output) are charged as they grow: sixty calls that
// start together cannot each take the room free at their start, so most
// fail with the memory error and the process's memory stays near the
// budget of all jobs. Within the budget the same calls give everything.
TEST_F(OnRunner, CallBuffersChargeAsTheyGrow) {
  constexpr std::size_t kTotal = std::size_t{64} << 20;
  constexpr std::size_t kBody = std::size_t{15} << 20;
  auto http = start_peer(*dir_, {"http"}, "http-big.log");
  ASSERT_TRUE(http.port);
  const std::string big = "'http://127.0.0.1:" + std::to_string(http.port) + "/big?n=";
  const std::string body = "return #http.get(" + big + std::to_string(kBody) + "').body";
  const std::string output = "local out, err = process.exec('head', '-c', '" + std::to_string(kBody) +
                             "', '/dev/zero') "
                             "return out and #out or err";
  const struct {
    const char* what;
    std::string script;
    int jobs;
    std::size_t total;
    bool all_succeed;
  } cases[] = {
      {"60 x http.get of 15 MiB", body, 60, kTotal, false},
      {"60 x process.exec printing 15 MiB", output, 60, kTotal, false},
      {"8 x http.get of 15 MiB, default budget", body, 8, kDefaultMemoryTotal, true},
      {"8 x process.exec printing 15 MiB, default budget", output, 8, kDefaultMemoryTotal, true},
  };
  for (const auto& c : cases) {
    auto together =
        run_together(std::vector<std::string>(static_cast<std::size_t>(c.jobs), c.script), c.total);
    int delivered = 0;
    for (const auto& run : together.runs) {
      if (run.value() != nullptr) {
        EXPECT_EQ(result(run), std::to_string(kBody)) << c.what;
        ++delivered;
      } else {
        EXPECT_FALSE(c.all_succeed) << c.what << ": " << run.error();
        EXPECT_EQ(run.error(), kMemoryError) << c.what;
      }
    }
    std::printf("[ memory ] %s, all jobs' budget %zu MiB: %d delivered, the peak grew by %zu MiB\n", c.what,
                c.total >> 20, delivered, together.grew >> 20);
    if (c.total == kTotal) {
      EXPECT_LT(delivered, c.jobs) << c.what;
      EXPECT_LT(together.grew, kTotal + (std::size_t{150} << 20)) << c.what;
    }
    EXPECT_EQ(script_memory_in_use(), 0u) << c.what << ": every charge is given back";
  }
  EXPECT_EQ(result(run_with_timeout(
                "return #http.get(" + big + std::to_string(std::size_t{10} << 20) + "').body", 30s)),
            std::to_string(std::size_t{10} << 20));
}

// A peer that sends without end until the client goes: the reader keeps no
// more than the job's cap and ends with its error.
TEST(TcpFlood, ReadsStopAtTheCap) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  std::thread flood([listener] {
    for (int served = 0; served < 2; ++served) {
      int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      const std::string chunk(1 << 16, 'x');
      // 4 GiB at most, far beyond any cap; ends when the reader closes.
      for (std::size_t sent = 0; sent < (std::size_t{4} << 30);) {
        ssize_t n = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  });
  constexpr std::size_t kCap = std::size_t{64} << 20;
  for (const char* method : {"read_str", "read_json"}) {
    va::testing::PeakMemory meter;
    auto [job, rx] = script::testing::make_job(
        {"local c = tcp.connect('127.0.0.1', " + port + ") return c:" + method + "()"});
    job.memory_limit = kCap;
    job.timeout = 60s;
    const auto start = std::chrono::steady_clock::now();
    ScriptRunner::instance().submit(std::move(job));
    auto run = script::testing::collect(rx, start, 90s);
    const auto growth = meter.growth_bytes();
    ASSERT_TRUE(growth) << "/proc cannot tell the peak";
    const auto grew = static_cast<std::size_t>(std::max(0L, *growth));
    std::printf("[ memory ] %s against a flood, cap %zu MiB: the peak grew by %zu MiB in %lld ms\n", method,
                kCap >> 20, grew >> 20, static_cast<long long>(run.took.count()));
    EXPECT_EQ(run.error(), kMemoryError);
    EXPECT_LT(grew, kCap + kCap / 8) << "no doubled buffer beyond the cap";
  }
  flood.join();
  ::close(listener);
}

// A peer that serves `payloads` in turn, one to each client, then ends its
// stream (and waits for the client to go).
class PayloadPeer {
 public:
  explicit PayloadPeer(std::vector<std::string> payloads) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listener_, 4) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, payloads = std::move(payloads)] {
      for (const std::string& payload : payloads) {
        int c = ::accept(listener_, nullptr, nullptr);
        if (c < 0) return;
        for (std::size_t sent = 0; sent < payload.size();) {
          ssize_t n = ::send(c, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        ::shutdown(c, SHUT_WR);
        char byte;
        (void)::recv(c, &byte, 1, 0);
        ::close(c);
      }
    });
  }
  ~PayloadPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  bool ok() const { return ok_; }
  std::string port() const { return std::to_string(port_); }

 private:
  int listener_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
  std::thread thread_;
};

std::string empty_arrays(std::size_t bytes) {
  std::string out = "[";
  out.reserve(bytes + 4);
  while (out.size() < bytes) out += "[],";
  out += "[]]";
  return out;
}

std::string packet(const std::string& body) {
  const auto n = static_cast<uint32_t>(body.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
  return out + body;
}

// The value read from a peer counts as it is built, beside the text: a text
// that fits the job's memory cannot make a value many times its size.
TEST(TcpJson, ValuesFromAPeerCountAsTheyAreBuilt) {
  std::string document = "[";
  for (int i = 1; document.size() < (std::size_t{5} << 20); ++i) {
    if (i > 1) document += ',';
    document += R"({"name":"interface )" + std::to_string(i) + R"(","index":)" + std::to_string(i) +
                R"(,"up":true,"tags":["a","b"]})";
  }
  document += "]";
  const auto rows = Value::deserialize_json(document)->as_array()->size();
  struct Case {
    const char* name;
    std::string payload;
    const char* method;
    std::size_t memory_limit;  // 0: the default
    std::size_t memory_total;  // 0: the default
    long max_growth;
    bool value;  // else the memory error
  };
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const Case cases[] = {
      {"read_json of 100 MiB of empty arrays", empty_arrays(100 * kMiB), "read_json", 0, 0, 400L << 20,
       false},
      {"read_json of 40 MiB of empty arrays, 64 MiB in all", empty_arrays(40 * kMiB), "read_json", 0,
       64 * kMiB, 200L << 20, false},
      {"read_json_packet of 500 kB of empty arrays, 8 MiB for the job", packet(empty_arrays(511990)),
       "read_json_packet", 8 * kMiB, 0, 100L << 20, false},
      {"read_json of a 5 MiB document", document, "read_json", 0, 0, 200L << 20, true},
  };
  std::vector<std::string> payloads;
  for (const auto& c : cases) payloads.push_back(c.payload);
  PayloadPeer peer(std::move(payloads));
  ASSERT_TRUE(peer.ok());
  for (const auto& c : cases) {
    va::testing::PeakMemory meter;
    auto [job, rx] = script::testing::make_job(
        {"local c = tcp.connect('127.0.0.1', " + peer.port() + ") local v = c:" + c.method + "() return #v"});
    if (c.memory_limit != 0) job.memory_limit = c.memory_limit;
    if (c.memory_total != 0) job.memory_total = c.memory_total;
    job.timeout = 60s;
    const auto start = std::chrono::steady_clock::now();
    ScriptRunner::instance().submit(std::move(job));
    auto run = script::testing::collect(rx, start, 120s);
    const auto growth = meter.growth_bytes();
    ASSERT_TRUE(growth) << "/proc cannot tell the peak";
    std::printf("[ memory ] %s: %s in %lld ms, the peak grew by %ld MiB\n", c.name, result(run).c_str(),
                static_cast<long long>(run.took.count()), *growth >> 20);
    if (c.value) {
      EXPECT_EQ(result(run), std::to_string(rows)) << c.name;
    } else {
      EXPECT_EQ(run.error(), kMemoryError) << c.name;
    }
    EXPECT_LT(*growth, c.max_growth) << c.name;
  }
  EXPECT_EQ(script_memory_in_use(), 0u) << "every charge was given back";
}

}  // namespace
}  // namespace va::script::net_test
