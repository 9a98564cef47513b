// The Http, TcpService, TcpServicePerf and WebCertificate kinds end to end:
// item arguments and settings in, events out, against loopback peers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "collector/src/kinds/http/kind.hpp"
#include "collector/src/kinds/http/run.hpp"
#include "collector/src/kinds/tcp_service/kind.hpp"
#include "collector/src/kinds/tcp_service/run.hpp"
#include "collector/src/kinds/web_certificate/kind.hpp"
#include "collector/src/kinds/web_certificate/run.hpp"
#include "core/src/async/runtime.hpp"
#include "net/tests/tls/cert_factory.hpp"
#include "platform/tests/support/child.hpp"

namespace va {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::SilentListener;
using test::TempDir;

// Locates the repository root for the helper scripts, falling back to the working directory when
// VA_SOURCE_DIR is unset.
std::string source_dir() {
  const char* dir = std::getenv("VA_SOURCE_DIR");
  return dir ? dir : ".";
}

// Lets the cases below write keys as std::string literals; each key is converted to Text before
// the Object is built.
Object object(std::vector<std::pair<std::string, Value>> entries) {
  std::vector<std::pair<Text, Value>> pairs;
  for (auto& [k, v] : entries) pairs.emplace_back(Text(std::string_view(k)), std::move(v));
  return Object::from_pairs(std::move(pairs));
}

// What one run reported: its events (ItemDone ends the run).
struct Outcome {
  // Starts as success. It is replaced by the factory's config error when the source cannot be
  // created, or by whatever the run itself returns.
  std::expected<void, SourceError> run = {};
  std::vector<Event> events;

  const Value* value() const {
    if (events.size() != 1) return nullptr;
    if (auto* v = events[0].get_if<ValueEvent>()) return &v->value;
    return nullptr;
  }
  // Never fails. When there is not exactly one ErrorEvent it returns a bracketed description of
  // what arrived instead, such as "<2 events>" or "<value ...>", so a failed comparison shows the
  // actual result.
  std::string error() const {
    if (events.size() != 1) return "<" + std::to_string(events.size()) + " events>";
    if (auto* e = events[0].get_if<ErrorEvent>()) return std::string(e->message.view());
    if (auto* v = events[0].get_if<ValueEvent>()) return "<value " + v->value.debug() + ">";
    return "<no error>";
  }
};

// The factory, the temporary directory and the Python HTTP server are created once for the whole
// suite and shared by every test. Each test gets its own runtime.
class NetKinds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    factory_ = new SourceFactory();
    register_http(*factory_);
    register_tcp_service(*factory_);
    register_web_certificate(*factory_);
    dir_ = new TempDir();
    // The server's output goes to a file in the temporary directory, which is why the directory is
    // created first.
    server_ =
        new Child({"python3", source_dir() + "/net/tests/http/http_server.py"}, dir_->path() / "http.out");
    // The server's first output line holds its port. It is read up to the newline and parsed with
    // stoi; if no line arrives, setup stops at the assertion.
    auto out = server_->wait_for("\n");
    ASSERT_TRUE(out);
    http_port_ = std::stoi(*out);
  }
  static void TearDownTestSuite() {
    // Teardown runs in reverse order: the server stops before the directory holding its output
    // file is removed.
    delete server_;
    delete dir_;
    delete factory_;
  }

  static std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
  }

  // Builds the source from the item arguments and renders it against a scope over the single
  // settings group. It runs the source with an emitter for `id`, then drains the channel until
  // ItemDone or until no message comes back.
  Outcome run(SourceType type, Object args, Object settings = {}, ItemId id = ItemId::item(7)) {
    Outcome out;
    auto source = factory_->create(type, std::move(args));
    if (!source) {
      out.run = std::unexpected(SourceError::config(source.error()));
      return out;
    }
    VarStore store;
    store.add_group(1, std::move(settings));
    std::vector<int64_t> tree{1};
    auto [tx, rx] = async::channel<SchedulerMessage>();
    // The coroutine lambda captures nothing and takes everything as parameters, so its frame holds
    // its own copies. store and tree are passed as pointers to locals that stay alive because
    // block_on waits for the coroutine to finish.
    out.run =
        runtime_.block_on([](Source source, VarStore* store, std::vector<int64_t>* tree, MessageSender tx,
                             ItemId id) -> asio::awaitable<std::expected<void, SourceError>> {
          const VarScope scope(*store, *tree);
          auto rendered = source.render(scope);
          co_return std::move(rendered).run(scope, MessageEmitter(id, std::nullopt, tx));
        }(std::move(*source), &store, &tree, std::move(tx), id));
    while (true) {
      auto m = runtime_.block_on(rx.recv());
      // An empty receive or ItemDone ends collection. Messages that do not convert to events are
      // dropped.
      if (!m || std::holds_alternative<ItemDoneMessage>(m->data())) break;
      if (auto e = std::move(*m).into_event()) out.events.push_back(std::move(*e));
    }
    return out;
  }

  async::Runtime runtime_{2};
  static inline SourceFactory* factory_ = nullptr;
  static inline TempDir* dir_ = nullptr;
  static inline Child* server_ = nullptr;
  static inline int http_port_ = 0;
};

// --- Http --------------------------------------------------------------------

TEST_F(NetKinds, HttpReportsTheBodyText) {
  struct Case {
    const char* name;
    Object args;
    std::string text;
  };
  // The 404 case shows that an error status still yields the body as a value. The charset case
  // sends hex bytes with a declared charset and expects the UTF-8 text shown, so the body is
  // decoded with the declared charset. The template case relies on the "port" setting passed
  // below.
  const Case cases[] = {
      {"404 page is a value",
       object({{"url", Value::from_string(url("/status/404"))}, {"method", Value::from_string("Get")}}),
       "status 404"},
      {"head is empty",
       object({{"url", Value::from_string(url("/status/200"))}, {"method", Value::from_string("Head")}}), ""},
      {"charset",
       object(
           {{"url", Value::from_string(url("/bytes?ct=text/plain;%20charset=windows-1251&hex=cff0e8e2e5f2"))},
            {"method", Value::from_string("Get")}}),
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"url template",
       object({{"url", Value::from_string("http://127.0.0.1:{port}/status/200")},
               {"method", Value::from_string("Get")}}),
       "status 200"},
  };
  for (const auto& c : cases) {
    // Every case gets the server port as the "port" setting, which fills "{port}" in the template
    // case and is unused by the others.
    auto out = run(SourceType::Http, c.args, object({{"port", Value::from_i64(http_port_)}}));
    ASSERT_TRUE(out.run) << c.name;
    ASSERT_TRUE(out.value()) << c.name << ": " << out.error();
    EXPECT_EQ(out.value()->debug(), Value::from_string(c.text).debug()) << c.name;
  }
}

TEST_F(NetKinds, HttpSendsTheItemsRequest) {
  // The headers are pairs, and the name X-A repeats. The last pair's value is an integer, not a
  // string.
  Value headers =
      Value::from_vec(Array{Value::from_vec(Array{Value::from_string("X-A"), Value::from_string("1")}),
                            Value::from_vec(Array{Value::from_string("X-A"), Value::from_string("2")}),
                            Value::from_vec(Array{Value::from_string("X-N"), Value::from_i64(5)})});
  auto out = run(SourceType::Http, object({{"url", Value::from_string(url("/echo"))},
                                           {"method", Value::from_string("Post")},
                                           {"headers", headers},
                                           {"body", Value::from_string("payload")}}));
  ASSERT_TRUE(out.value()) << out.error();
  std::string text(out.value()->as_text()->view());
  // The /echo endpoint returns the request it received, so the request line, headers and body can
  // be checked in order.
  EXPECT_TRUE(text.starts_with("POST /echo HTTP/1.1\n")) << text;
  // Both X-A values are sent in their given order, and the integer value arrives as an empty
  // header value.
  EXPECT_NE(text.find("x-a: 1\nx-a: 2\nx-n: \n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n\npayload")) << text;
}

TEST_F(NetKinds, HttpFailuresAreErrorEvents) {
  struct Case {
    const char* name;
    Object args;
    Object settings;
    std::string error;
  };
  // Each failure must surface as an ErrorEvent while the run itself still succeeds. An
  // http.timeout of 0 ends even a fast request with the deadline error, and a 1 s limit cuts off
  // the 3 s slow page.
  const Case cases[] = {
      {"bare host",
       object({{"url", Value::from_string("example.com")}, {"method", Value::from_string("Get")}}),
       {},
       "HTTP error: builder error: relative URL without a base"},
      {"malformed header element",
       object({{"url", Value::from_string(url("/"))},
               {"method", Value::from_string("Get")},
               {"headers", Value::from_vec(Array{Value::from_vec(Array{Value::from_string("only")})})}}),
       {},
       "HTTP error: builder error for url (" + url("/") + "): invalid HTTP header name"},
      {"forbidden redirect",
       object({{"url", Value::from_string(url("/redirect?to=file:///etc/passwd"))},
               {"method", Value::from_string("Get")}}),
       {},
       "HTTP error: error following redirect for url (" + url("/redirect?to=file:///etc/passwd") +
           "): invalid redirect location: URL scheme is not allowed"},
      {"slow server",
       object({{"url", Value::from_string(url("/slow?s=3"))}, {"method", Value::from_string("Get")}}),
       object({{"http.timeout", Value::from_i64(1)}}), "timeout\n\tdeadline has elapsed"},
      {"timeout 0",
       object({{"url", Value::from_string(url("/status/200"))}, {"method", Value::from_string("Get")}}),
       object({{"http.timeout", Value::from_i64(0)}}), "timeout\n\tdeadline has elapsed"},
  };
  for (const auto& c : cases) {
    auto out = run(SourceType::Http, c.args, c.settings);
    // A config or request failure must not fail the run; the assertion checks this before the
    // message is compared.
    ASSERT_TRUE(out.run) << c.name;
    EXPECT_EQ(out.error(), c.error) << c.name;
  }
}

// With a discovery-rule id the body comes back as the items of an ItemDiscoveryEvent rather than
// as a value.
TEST_F(NetKinds, HttpDiscoveryRuleGetsItems) {
  auto out =
      run(SourceType::Http,
          object({{"url", Value::from_string(url("/status/200"))}, {"method", Value::from_string("Get")}}),
          {}, ItemId::item_discovery_rule(3));
  ASSERT_EQ(out.events.size(), 1u);
  auto* d = out.events[0].get_if<ItemDiscoveryEvent>();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->items.debug(), Value::from_string("status 200").debug());
}

// --- TcpService and TcpServicePerf ---------------------------------------------

TEST_F(NetKinds, ServiceProbes) {
  // A freshly picked free port has no listener, so probes to it find the service down.
  uint16_t closed = test::free_port();
  std::string http_host = "127.0.0.1:" + std::to_string(http_port_);
  std::string closed_host = "127.0.0.1:" + std::to_string(closed);
  struct Case {
    const char* name;
    Object args;
    Object settings;
    std::optional<int64_t> up;  // nullopt: an error event
    std::string error;
  };
  // The 404 page counts as up (1). The host may come from "ip" or from the net.address setting,
  // and a closed port reports 0 rather than an error. The Ftp service and a zero net.timeout are
  // expected to produce error events.
  const Case cases[] = {
      {"http answering 404",
       object({{"service", Value::from_string("Http")}, {"ip", Value::from_string(http_host)}}),
       {},
       1,
       ""},
      {"http from net.address", object({{"service", Value::from_string("Http")}}),
       object({{"net.address", Value::from_string(http_host)}}), 1, ""},
      {"http closed port",
       object({{"service", Value::from_string("Http")}, {"ip", Value::from_string(closed_host)}}),
       {},
       0,
       ""},
      {"ssh closed port",
       object({{"service", Value::from_string("Ssh")},
               {"ip", Value::from_string("127.0.0.1")},
               {"port", Value::from_i64(65536 + closed)}}),
       {},
       0,
       ""},
      {"ftp refused",
       object({{"service", Value::from_string("Ftp")}}),
       {},
       std::nullopt,
       "not yet implemented"},
      {"timeout 0", object({{"service", Value::from_string("Http")}, {"ip", Value::from_string(http_host)}}),
       object({{"net.timeout", Value::from_i64(0)}}), std::nullopt, "timeout\n\tdeadline has elapsed"},
  };
  for (const auto& c : cases) {
    auto out = run(SourceType::TcpService, c.args, c.settings);
    // out.run.error() is only evaluated when the assertion fails, which is exactly when the run
    // returned an error.
    ASSERT_TRUE(out.run) << c.name << ": " << out.run.error().display();
    if (c.up) {
      ASSERT_TRUE(out.value()) << c.name << ": " << out.error();
      EXPECT_EQ(out.value()->debug(), Value::from_i64(*c.up).debug()) << c.name;
    } else {
      EXPECT_EQ(out.error(), c.error) << c.name;
    }
  }
}

// The certificate is self-signed and its CN does not match 127.0.0.1. The probe must still report
// the service as up.
TEST_F(NetKinds, HttpsProbeAcceptsAnyCertificate) {
  if (!test::have_program("openssl")) GTEST_SKIP() << "openssl is not installed";
  auto key = net::tls::testing::new_key();
  net::tls::testing::CertSpec spec;
  spec.subject = {{"CN", "elsewhere"}};
  auto cert = net::tls::testing::make_cert(spec, key.get());
  net::tls::testing::write_pem(dir_->path() / "self.pem", {cert.get()});
  net::tls::testing::write_key(dir_->path() / "self.key", key.get());
  uint16_t port = test::free_port();
  Child server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                (dir_->path() / "self.pem").string(), "-key", (dir_->path() / "self.key").string(), "-www"},
               dir_->path() / "https.out");
  // Waits until s_server reports it is accepting, so the probe does not race the server's startup.
  ASSERT_TRUE(server.wait_for("ACCEPT"));
  auto out =
      run(SourceType::TcpService, object({{"service", Value::from_string("Https")},
                                          {"ip", Value::from_string("127.0.0.1:" + std::to_string(port))}}));
  ASSERT_TRUE(out.value()) << out.error();
  EXPECT_EQ(out.value()->debug(), Value::from_i64(1).debug());
}

// Perf reports the probe time as an f64 below 5 when the service answers. When it does not, the
// message depends on the service: a fixed text for Ssh, and the HTTP client's send error for Http.
TEST_F(NetKinds, PerfReportsSecondsOrAnError) {
  std::string http_host = "127.0.0.1:" + std::to_string(http_port_);
  auto up = run(SourceType::TcpServicePerf,
                object({{"service", Value::from_string("Http")}, {"ip", Value::from_string(http_host)}}));
  ASSERT_TRUE(up.value()) << up.error();
  ASSERT_TRUE(up.value()->as_f64());
  EXPECT_GE(*up.value()->as_f64(), 0.0);
  EXPECT_LT(*up.value()->as_f64(), 5.0);

  uint16_t closed = test::free_port();
  auto down = run(SourceType::TcpServicePerf, object({{"service", Value::from_string("Ssh")},
                                                      {"ip", Value::from_string("127.0.0.1")},
                                                      {"port", Value::from_i64(closed)}}));
  EXPECT_EQ(down.error(), "SSH service did not answer");
  auto http_down = run(SourceType::TcpServicePerf,
                       object({{"service", Value::from_string("Http")},
                               {"ip", Value::from_string("127.0.0.1:" + std::to_string(closed))}}));
  // Only the prefix is compared, because the rest of the client's error text comes from the
  // connection failure.
  EXPECT_TRUE(http_down.error().starts_with(
      "HTTP error: error sending request for url (http://127.0.0.1:" + std::to_string(closed) + "/): "))
      << http_down.error();
}

// An "ip" set to an empty string is used as given, not replaced by net.address. Unlike the cases
// above, this fails the run itself and emits no events.
TEST_F(NetKinds, EmptyIpFailsTheHttpRun) {
  auto out = run(SourceType::TcpService,
                 object({{"service", Value::from_string("Http")}, {"ip", Value::from_string("")}}),
                 object({{"net.address", Value::from_string("127.0.0.1")}}));
  ASSERT_FALSE(out.run);
  EXPECT_EQ(out.run.error().display(), "HTTP error: builder error: empty host");
  EXPECT_TRUE(out.events.empty());
}

// Bare IPv6 literals get brackets so that a port or path can follow. A host:port with one colon,
// or an address that is already bracketed, is left as is.
TEST(ServiceUrl, Ipv6LiteralsAreBracketed) {
  EXPECT_EQ(service_url(NetService::Http, "::1"), "http://[::1]");
  EXPECT_EQ(service_url(NetService::Https, "fe80::1"), "https://[fe80::1]");
  EXPECT_EQ(service_url(NetService::Http, "host:8080"), "http://host:8080");
  EXPECT_EQ(service_url(NetService::Https, "[::1]:8443"), "https://[::1]:8443");
}

// --- WebCertificate ------------------------------------------------------------

TEST_F(NetKinds, WebCertificateReportsJsonOrErrors) {
  if (!test::have_program("openssl")) GTEST_SKIP() << "openssl is not installed";
  auto key = net::tls::testing::new_key();
  net::tls::testing::CertSpec spec;
  spec.subject = {{"CN", "test"}};
  // The serial set here appears as "05" in the JSON checked below.
  spec.serial = {0x05};
  auto cert = net::tls::testing::make_cert(spec, key.get());
  net::tls::testing::write_pem(dir_->path() / "wc.pem", {cert.get()});
  net::tls::testing::write_key(dir_->path() / "wc.key", key.get());
  uint16_t port = test::free_port();
  Child server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                (dir_->path() / "wc.pem").string(), "-key", (dir_->path() / "wc.key").string(), "-www"},
               dir_->path() / "wc.out");
  ASSERT_TRUE(server.wait_for("ACCEPT"));

  auto args = object({{"address", Value::from_string("127.0.0.1")},
                      {"port", Value::from_i64(port)},
                      {"domain", Value::from_string("test")}});
  auto out = run(SourceType::WebCertificate, args);
  ASSERT_TRUE(out.value()) << out.error();
  std::string json(out.value()->as_text()->view());
  // Only the start and the end are compared. The part from the not_before value to the subject is
  // not checked.
  EXPECT_TRUE(json.starts_with(
      "{\"x509\":{\"version\":2,\"serial\":\"05\",\"signature_algorithm\":\"1.2.840.10045.4.3.2\","
      "\"issuer\":\"CN=test\",\"not_before\":{\"value\":\""))
      << json;
  EXPECT_TRUE(json.ends_with(
      "\"subject\":\"CN=test\",\"public_key_algorithm\":\"1.2.840.10045.2.1\","
      "\"alternative_names\":[]},\"result\":{\"value\":\"valid-but-self-signed\",\"message\":\"\"}}"))
      << json;

  // A discovery-rule id turns the same result into a single ItemDiscoveryEvent.
  auto discovery = run(SourceType::WebCertificate, args, {}, ItemId::item_discovery_rule(9));
  ASSERT_EQ(discovery.events.size(), 1u);
  EXPECT_TRUE(discovery.events[0].get_if<ItemDiscoveryEvent>());

  SilentListener silent;
  // With a 1 s net.timeout, a connection to the silent listener ends with the deadline error
  // rather than hanging.
  auto timed_out =
      run(SourceType::WebCertificate,
          object({{"address", Value::from_string("127.0.0.1")}, {"port", Value::from_i64(silent.port)}}),
          object({{"net.timeout", Value::from_i64(1)}}));
  EXPECT_EQ(timed_out.error(), "timeout\n\tdeadline has elapsed");

  // A free port with no listener gives the connect error text as the event message.
  auto refused = run(SourceType::WebCertificate, object({{"address", Value::from_string("127.0.0.1")},
                                                         {"port", Value::from_i64(test::free_port())}}));
  EXPECT_EQ(refused.error(), "Connection refused");

  // An empty domain is rejected as unparsable. No port is given, so the parse failure is the error
  // reported.
  auto bad_domain =
      run(SourceType::WebCertificate,
          object({{"address", Value::from_string("127.0.0.1")}, {"domain", Value::from_string("")}}));
  EXPECT_EQ(bad_domain.error(), "Failed to parse domain");
}

}  // namespace
}  // namespace va
