#include "net/src/http/client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "core/src/async/runtime.hpp"
#include "core/src/async/timeout.hpp"
#include "net/src/dns/resolver.hpp"
#include "platform/tests/support/child.hpp"

namespace va::net::http {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::TempDir;

std::string source_dir() {
  const char* dir = std::getenv("VA_SOURCE_DIR");
  return dir ? dir : ".";
}

// One loopback HTTP server for the whole suite.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    server_ =
        new Child({"python3", source_dir() + "/net/tests/http/http_server.py"}, dir_->path() / "server.out");
    auto out = server_->wait_for("\n");
    ASSERT_TRUE(out) << "the test server did not start";
    port_ = std::stoi(*out);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }

  static std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::expected<Response, HttpError> fetch(Method method, const std::string& u,
                                           std::vector<Header> headers = {},
                                           std::optional<std::string> body = std::nullopt,
                                           ClientOptions options = {}, ReadBody read_body = ReadBody::Yes) {
    auto client = HttpClient::create(options);
    EXPECT_TRUE(client);
    auto request = client->prepare(method, u, std::move(headers), std::move(body));
    if (!request) return std::unexpected(request.error());
    return runtime_.block_on(client->send(std::move(*request), read_body));
  }
  std::expected<Response, HttpError> get(const std::string& u, ClientOptions options = {}) {
    return fetch(Method::Get, u, {}, std::nullopt, options);
  }

  async::Runtime runtime_{2};
  static inline TempDir* dir_ = nullptr;
  static inline Child* server_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(HttpClientTest, AnyStatusIsAResponseWithItsBody) {
  for (int status : {200, 201, 204, 404, 500, 503}) {
    auto r = get(url("/status/" + std::to_string(status)));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->text(), status == 204 ? "" : "status " + std::to_string(status));
  }
}

TEST_F(HttpClientTest, HeadGivesAnEmptyBody) {
  auto r = fetch(Method::Head, url("/status/200"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
}

TEST_F(HttpClientTest, RedirectsAreFollowed) {
  std::string other_host = "http://localhost:" + std::to_string(port_) + "/status/200";
  struct Case {
    std::string path;
    std::string final_url;
  };
  const Case cases[] = {
      {"/redirect?to=/status/200", url("/status/200")},
      {"/redirect?code=301&to=/status/200", url("/status/200")},
      {"/redirect?code=308&to=/status/200", url("/status/200")},
      {"/redirect?to=" + other_host, other_host},
      {"/chain/10", url("/chain/0")},
  };
  for (const auto& c : cases) {
    auto r = get(url(c.path));
    ASSERT_TRUE(r) << c.path << ": " << r.error().display();
    EXPECT_EQ(r->status, 200) << c.path;
    EXPECT_EQ(r->url, c.final_url) << c.path;
  }
}

TEST_F(HttpClientTest, RedirectFailures) {
  struct Case {
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {"/chain/11", "error following redirect for url (" + url("/chain/0") + "): too many redirects"},
      {"/redirect?to=ftp://127.0.0.1/x", "error following redirect for url (" +
                                             url("/redirect?to=ftp://127.0.0.1/x") +
                                             "): invalid redirect location: URL scheme is not allowed"},
      {"/redirect?to=file:///etc/passwd", "error following redirect for url (" +
                                              url("/redirect?to=file:///etc/passwd") +
                                              "): invalid redirect location: URL scheme is not allowed"},
  };
  for (const auto& c : cases) {
    auto r = get(url(c.path));
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind(), HttpError::Kind::Redirect);
    EXPECT_EQ(r.error().display(), c.text);
  }
  // A lower limit counts the same way.
  EXPECT_TRUE(get(url("/chain/2"), ClientOptions{.max_redirects = 2}));
  EXPECT_FALSE(get(url("/chain/3"), ClientOptions{.max_redirects = 2}));
}

TEST_F(HttpClientTest, PostRedirectedWith303BecomesGetWithoutBody) {
  auto r =
      fetch(Method::Post, url("/redirect?code=303&to=/echo"), {{"content-type", "text/plain"}}, "payload");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->body.starts_with("GET /echo HTTP/1.1\n")) << r->body;
  EXPECT_EQ(r->body.find("payload"), std::string::npos);
  EXPECT_EQ(r->body.find("content-type"), std::string::npos);
  // 307 repeats the request as it was.
  r = fetch(Method::Post, url("/redirect?code=307&to=/echo"), {}, "payload");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->body.starts_with("POST /echo HTTP/1.1\n")) << r->body;
  EXPECT_TRUE(r->body.ends_with("\npayload")) << r->body;
}

TEST_F(HttpClientTest, CredentialsStayWithTheirOrigin) {
  std::string base = "http://user:s%40cret@127.0.0.1:" + std::to_string(port_);
  // user:s@cret
  auto r = fetch(Method::Get, base + "/redirect?to=/echo");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_NE(r->body.find("authorization: Basic dXNlcjpzQGNyZXQ="), std::string::npos) << r->body;
  EXPECT_EQ(r->url, url("/echo"));

  std::string other = "http://localhost:" + std::to_string(port_) + "/echo";
  r = fetch(Method::Get, base + "/redirect?to=" + other, {{"Authorization", "Bearer x"}, {"cookie", "a=b"}});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->body.find("authorization"), std::string::npos) << r->body;
  EXPECT_EQ(r->body.find("cookie"), std::string::npos) << r->body;
}

TEST_F(HttpClientTest, UserInfoNeverAppearsInAnError) {
  uint16_t closed = test::free_port();
  auto r = get("http://admin:hunter2@127.0.0.1:" + std::to_string(closed) + "/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HttpError::Kind::Request);
  std::string text = r.error().display();
  EXPECT_TRUE(
      text.starts_with("error sending request for url (http://127.0.0.1:" + std::to_string(closed) + "/x): "))
      << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("admin"), std::string::npos) << text;

  auto bad = get("http://admin:hunter2@127.0.0.1:99999/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display().find("hunter2"), std::string::npos) << bad.error().display();
}

TEST_F(HttpClientTest, BuilderErrors) {
  struct Case {
    std::string url;
    std::vector<Header> headers;
    std::string text;
  };
  const Case cases[] = {
      {"", {}, "builder error: relative URL without a base"},
      {"example.com/path", {}, "builder error: relative URL without a base"},
      {"ftp://127.0.0.1/", {}, "builder error: URL scheme is not allowed"},
      {"http://", {}, "builder error: empty host"},
      {url("/"), {{"", "v"}}, "builder error for url (" + url("/") + "): invalid HTTP header name"},
      {url("/"), {{"bad name", "v"}}, "builder error for url (" + url("/") + "): invalid HTTP header name"},
      {url("/"),
       {{"x", "a\r\nInjected: 1"}},
       "builder error for url (" + url("/") + "): failed to parse header value"},
  };
  for (const auto& c : cases) {
    auto r = fetch(Method::Get, c.url, c.headers);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind(), HttpError::Kind::Builder);
    EXPECT_EQ(r.error().display(), c.text);
  }
}

TEST_F(HttpClientTest, ResponseTextFollowsCharsetAndByteOrderMark) {
  struct Case {
    std::string query;
    std::string text;
  };
  const Case cases[] = {
      {"ct=text/plain;%20charset=windows-1251&hex=cff0e8e2e5f2",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"ct=text/plain&hex=636166c3a9", "caf\xC3\xA9"},
      {"hex=636166c3a9", "caf\xC3\xA9"},
      {"ct=text/plain;%20charset=windows-1251&hex=fffe41004200", "AB"},
      {"ct=text/plain;%20charset=utf-8&hex=efbbbf6869", "hi"},
      {"ct=text/plain&hex=ff", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto r = get(url("/bytes?" + c.query));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->text(), c.text) << c.query;
  }
}

TEST_F(HttpClientTest, BodyAboveTheCapFails) {
  ClientOptions small{.max_body_bytes = 1000};
  EXPECT_TRUE(get(url("/big?n=1000"), small));
  auto r = get(url("/big?n=1001"), small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HttpError::Kind::BodyTooLarge);
  EXPECT_EQ(r.error().display(), "request or response body error for url (" + url("/big?n=1001") +
                                     "): response body exceeds the limit of 1000 bytes");

  auto big = get(url("/big?n=" + std::to_string(kDefaultMaxBody + 1)));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().display().ends_with("response body exceeds the limit of 16 MiB"))
      << big.error().display();
  auto at_cap = get(url("/big?n=" + std::to_string(kDefaultMaxBody)));
  ASSERT_TRUE(at_cap) << at_cap.error().display();
  EXPECT_EQ(at_cap->body.size(), kDefaultMaxBody);
}

TEST_F(HttpClientTest, HeadOnlyStopsAfterTheResponseHead) {
  // The body is never read, however large.
  auto r = fetch(Method::Get, url("/big?n=100000000"), {}, std::nullopt, {}, ReadBody::No);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
}

TEST_F(HttpClientTest, CancelledRequestEndsAtOnceAndLeavesTheClientUsable) {
  auto client = HttpClient::create();
  auto request = client->prepare(Method::Get, url("/slow?s=3"), {}, std::nullopt);
  ASSERT_TRUE(request);
  auto start = std::chrono::steady_clock::now();
  // The time-out's two branches share a strand, as every caller's do.
  auto strand = asio::make_strand(runtime_.executor());
  auto r = runtime_.block_on(asio::co_spawn(
      strand, async::with_timeout(200ms, client->send(std::move(*request))), asio::use_awaitable));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r);
  EXPECT_LT(elapsed, 2s);
  EXPECT_TRUE(get(url("/status/200")));
}

TEST_F(HttpClientTest, ManyRequestsAtOnce) {
  auto client = HttpClient::create();
  std::atomic<int> ok{0};
  auto one = [](HttpClient c, std::string u, std::atomic<int>* ok) -> asio::awaitable<void> {
    auto request = c.prepare(Method::Get, u, {}, std::nullopt);
    auto r = co_await c.send(std::move(*request));
    if (r && r->status == 200) ++*ok;
  };
  auto all = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 50; ++i) async::spawn(ex, one(*client, url("/status/200"), &ok));
    co_return;
  };
  runtime_.block_on(all());
  for (int i = 0; i < 500 && ok < 50; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ok, 50);
}

// --- the request's bytes ------------------------------------------------------

// Accepts one connection, reads one request (head and content-length body)
// and answers 200 "ok".
class RequestCapture {
 public:
  RequestCapture() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~RequestCapture() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::string request() {
    thread_.join();
    thread_ = std::thread([] {});
    return captured_;
  }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string data;
    char buf[4096];
    std::size_t need = std::string::npos;
    while (data.size() < need) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      auto end = data.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        std::size_t length = 0;
        auto at = data.find("content-length: ");
        if (at != std::string::npos && at < end) length = std::stoul(data.substr(at + 16));
        need = end + 4 + length;
      }
    }
    captured_ = data;
    std::string answer = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\nok";
    (void)!::write(c, answer.data(), answer.size());
    ::close(c);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string captured_;
};

TEST_F(HttpClientTest, RequestBytesAreExactlyTheItemsRequest) {
  struct Case {
    const char* name;
    Method method;
    std::string path;
    std::vector<Header> headers;
    std::optional<std::string> body;
    std::string expected;  // with {host} for the authority
  };
  const Case cases[] = {
      {"plain get",
       Method::Get,
       "/a?b=1",
       {},
       std::nullopt,
       "GET /a?b=1 HTTP/1.1\r\nHost: {host}\r\naccept: */*\r\n\r\n"},
      {"headers in order, lower case, repeated, empty",
       Method::Get,
       "/",
       {{"X-One", "1"}, {"x-one", "2"}, {"X-Empty", ""}},
       std::nullopt,
       "GET / HTTP/1.1\r\nHost: {host}\r\nx-one: 1\r\nx-one: 2\r\nx-empty:\r\naccept: */*\r\n\r\n"},
      {"post body without content type or expect",
       Method::Post,
       "/p",
       {},
       std::string(2000, 'b'),
       "POST /p HTTP/1.1\r\nHost: {host}\r\naccept: */*\r\ncontent-length: 2000\r\n\r\n" +
           std::string(2000, 'b')},
      {"post without body",
       Method::Post,
       "/p",
       {},
       std::nullopt,
       "POST /p HTTP/1.1\r\nHost: {host}\r\naccept: */*\r\ncontent-length: 0\r\n\r\n"},
      {"put with the item's content type and accept",
       Method::Put,
       "/u",
       {{"Content-Type", "text/plain"}, {"Accept", "text/*"}},
       "hi",
       "PUT /u HTTP/1.1\r\nHost: {host}\r\ncontent-type: text/plain\r\naccept: text/*\r\ncontent-length: "
       "2\r\n\r\nhi"},
      {"delete",
       Method::Delete,
       "/d",
       {},
       std::nullopt,
       "DELETE /d HTTP/1.1\r\nHost: {host}\r\naccept: */*\r\n\r\n"},
      {"head",
       Method::Head,
       "/h",
       {},
       std::nullopt,
       "HEAD /h HTTP/1.1\r\nHost: {host}\r\naccept: */*\r\n\r\n"},
      {"user agent only when given",
       Method::Get,
       "/",
       {{"User-Agent", "probe/1"}},
       std::nullopt,
       "GET / HTTP/1.1\r\nHost: {host}\r\nuser-agent: probe/1\r\naccept: */*\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RequestCapture capture;
    std::string host = "127.0.0.1:" + std::to_string(capture.port());
    auto r = fetch(c.method, "http://" + host + c.path, c.headers, c.body);
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    std::string expected = c.expected;
    expected.replace(expected.find("{host}"), 6, host);
    EXPECT_EQ(capture.request(), expected) << c.name;
  }
}

TEST_F(HttpClientTest, ProxyComesFromTheEnvironment) {
  // The capture plays the proxy: the request goes to it in absolute form.
  RequestCapture proxy;
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  auto r = get("http://device.invalid/status");
  ::unsetenv("http_proxy");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(
      proxy.request().starts_with("GET http://device.invalid/status HTTP/1.1\r\nHost: device.invalid\r\n"));
}

// --- names ------------------------------------------------------------------

// The client's lookups go to a resolver of the test's own: a DNS server
// answering from a table (and logging what it was asked), or a UDP socket
// that takes queries and never answers.
class HttpNameTest : public HttpClientTest {
 protected:
  void SetUp() override {
    if (!test::have_program("python3")) GTEST_SKIP() << "python3 missing";
    log_ = names_dir_.path() / "queries.log";
    dns_ = std::make_unique<Child>(
        std::vector<std::string>{test::python(), source_dir() + "/net/tests/dns/test_dns_server.py",
                                 log_.string(), "device.test=127.0.0.1", "proxy.test=127.0.0.1",
                                 "printer.corp.test=127.0.0.1", "xn--bcher-kva.test=127.0.0.1"},
        names_dir_.path() / "dns.out", Child::Options{.err = "/dev/null"});
    auto port = dns_->first_line();
    ASSERT_TRUE(port) << "test DNS server did not start";
    dns_port_ = *port;
    auto answering = Resolver::create({.servers = {"127.0.0.1:" + *port}, .use_hosts_file = false});
    ASSERT_TRUE(answering) << answering.error();
    answering_.resolver = *answering;

    silent_fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(silent_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    auto silent = Resolver::create({.servers = {"127.0.0.1:" + std::to_string(ntohs(addr.sin_port))},
                                    .use_hosts_file = false,
                                    .search_list = true});
    ASSERT_TRUE(silent) << silent.error();
    silent_.resolver = *silent;
  }
  void TearDown() override {
    if (silent_fd_ >= 0) ::close(silent_fd_);
    ::unsetenv("http_proxy");
    ::unsetenv("no_proxy");
  }

  std::vector<std::string> queried() const {
    std::vector<std::string> names;
    std::istringstream in(test::read_file(log_));
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
  }
  bool was_queried(const std::string& name) const {
    auto names = queried();
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  TempDir names_dir_;
  std::string dns_port_;
  std::filesystem::path log_;
  std::unique_ptr<Child> dns_;
  int silent_fd_ = -1;
  ClientOptions answering_;
  ClientOptions silent_;
};

TEST_F(HttpNameTest, NamesAreLookedUpByTheResolverAndKeptInTheRequest) {
  struct Case {
    std::string name;
    std::string url;   // {port}: the capture's
    std::string host;  // the Host header
  };
  const Case cases[] = {
      {"a name", "http://device.test:{port}/a", "device.test:{port}"},
      {"upper case", "http://DEVICE.test:{port}/a", "DEVICE.test:{port}"},
      {"a redirect to another name", url("/redirect?to=http://device.test:{port}/b"), "device.test:{port}"},
      // Looked up, connected to and named in its ASCII form.
      {"an internationalised name",
       "http://b\xC3\xBC"
       "cher.test:{port}/a",
       "xn--bcher-kva.test:{port}"},
  };
  for (const auto& c : cases) {
    RequestCapture capture;
    auto fill = [&](std::string text) {
      for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}"))
        text.replace(at, 6, std::to_string(capture.port()));
      return text;
    };
    auto r = get(fill(c.url), answering_);
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_NE(capture.request().find("\r\nHost: " + fill(c.host) + "\r\n"), std::string::npos)
        << c.name << ": " << capture.request();
  }
  EXPECT_TRUE(was_queried("device.test"));
  EXPECT_TRUE(was_queried("xn--bcher-kva.test"));
  // Every name asked is ASCII: never the UTF-8 bytes of the name.
  for (const auto& name : queried()) {
    EXPECT_TRUE(std::ranges::all_of(name, [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
        << name;
  }
}

// An https URL with an internationalised host: the certificate is checked
// against the name's ASCII form, the form certificates carry.
TEST_F(HttpNameTest, TlsNamesAnInternationalisedHostByItsAsciiForm) {
  if (!test::have_program("openssl")) GTEST_SKIP() << "openssl missing";
  const auto dir = names_dir_.path();
  auto sh = [](const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  };
  const std::string ca = (dir / "ca").string();
  ASSERT_TRUE(
      sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=ca "
         "-keyout " +
         ca + ".key -out " + ca + ".pem"));
  struct Case {
    std::string leaf;
    std::string alt_name;
    bool trusted;
  };
  const Case cases[] = {
      {"ascii", "DNS:xn--bcher-kva.test", true},
      {"other", "DNS:other.test", false},
  };
  ::setenv("SSL_CERT_FILE", (ca + ".pem").c_str(), 1);
  for (const auto& c : cases) {
    const std::string leaf = (dir / c.leaf).string();
    {
      std::ofstream ext(leaf + ".ext");
      ext << "subjectAltName=" << c.alt_name << "\nextendedKeyUsage=serverAuth\n";
    }
    ASSERT_TRUE(sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=leaf -keyout " +
                   leaf + ".key -out " + leaf + ".csr"));
    ASSERT_TRUE(sh("openssl x509 -req -days 2 -in " + leaf + ".csr -CA " + ca + ".pem -CAkey " + ca +
                   ".key -CAcreateserial -extfile " + leaf + ".ext -out " + leaf + ".pem"));
    const uint16_t port = test::free_port();
    Child server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-www", "-cert",
                  leaf + ".pem", "-key", leaf + ".key"},
                 dir / (c.leaf + ".out"));
    ASSERT_TRUE(server.wait_for("ACCEPT")) << c.leaf;
    auto r =
        get("https://b\xC3\xBC"
            "cher.test:" +
                std::to_string(port) + "/",
            answering_);
    if (c.trusted) {
      ASSERT_TRUE(r) << c.leaf << ": " << r.error().display();
      EXPECT_EQ(r->status, 200) << c.leaf;
    } else {
      ASSERT_FALSE(r) << c.leaf;
      EXPECT_NE(r.error().display().find("certificate"), std::string::npos) << r.error().display();
    }
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(HttpNameTest, ShortNamesAreTriedWithTheSearchDomains) {
  // The search list as the system's resolver takes it from the environment.
  ::setenv("LOCALDOMAIN", "corp.test", 1);
  auto searching =
      Resolver::create({.servers = {"127.0.0.1:" + dns_port_}, .use_hosts_file = false, .search_list = true});
  ::unsetenv("LOCALDOMAIN");
  ASSERT_TRUE(searching) << searching.error();
  ClientOptions options;
  options.resolver = *searching;
  RequestCapture capture;
  const std::string authority = "printer:" + std::to_string(capture.port());
  auto r = get("http://" + authority + "/", options);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(capture.request().starts_with("GET / HTTP/1.1\r\nHost: " + authority + "\r\n"))
      << capture.request();
  EXPECT_TRUE(was_queried("printer.corp.test"));
}

TEST_F(HttpNameTest, AnUnknownNameFailsTheRequestWithTheResolversCause) {
  auto r = get("http://nothing.test/", answering_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HttpError::Kind::Request);
  EXPECT_TRUE(r.error().display().starts_with(
      "error sending request for url (http://nothing.test/): Could not resolve host: nothing.test ("))
      << r.error().display();
}

TEST_F(HttpNameTest, AProxyNamedByHostIsLookedUpAndTheTargetIsNot) {
  struct Case {
    std::string proxy;
    std::string asked;
  };
  const Case cases[] = {
      {"proxy.test", "proxy.test"},
      {"b\xC3\xBC"
       "cher.test",
       "xn--bcher-kva.test"},
  };
  for (const auto& c : cases) {
    RequestCapture proxy;
    ::setenv("http_proxy", ("http://" + c.proxy + ":" + std::to_string(proxy.port())).c_str(), 1);
    auto r = get("http://device.invalid/status", answering_);
    ASSERT_TRUE(r) << c.proxy << ": " << r.error().display();
    EXPECT_TRUE(
        proxy.request().starts_with("GET http://device.invalid/status HTTP/1.1\r\nHost: device.invalid\r\n"))
        << proxy.request();
    EXPECT_TRUE(was_queried(c.asked)) << c.proxy;
  }
  EXPECT_FALSE(was_queried("device.invalid"));
}

TEST_F(HttpNameTest, NoProxyListsTheHostsReachedDirectly) {
  struct Case {
    std::string no_proxy;
    std::string host;
    bool direct;
  };
  const Case cases[] = {
      {"device.test", "device.test", true},       {"*", "device.test", true},
      {"other.test, .test", "device.test", true}, {"test.", "device.test", true},
      {"vice.test", "device.test", false},        {"other.test", "device.test", false},
      {"127.0.0.0/8", "127.0.0.1", true},         {"127.0.0.1", "127.0.0.1", true},
      {"10.0.0.0/8", "127.0.0.1", false},         {"", "device.test", false},
  };
  for (const auto& c : cases) {
    RequestCapture target;
    RequestCapture proxy;
    ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    ::setenv("no_proxy", c.no_proxy.c_str(), 1);
    const std::string u = "http://" + c.host + ":" + std::to_string(target.port()) + "/x";
    auto r = get(u, answering_);
    ASSERT_TRUE(r) << c.no_proxy << ": " << r.error().display();
    // The one that was not asked still waits for a connection: end it.
    if (c.direct) {
      EXPECT_TRUE(target.request().starts_with("GET /x HTTP/1.1\r\n")) << c.no_proxy;
    } else {
      EXPECT_TRUE(proxy.request().starts_with("GET " + u + " HTTP/1.1\r\n")) << c.no_proxy;
    }
    ::unsetenv("http_proxy");
    ::unsetenv("no_proxy");
    auto poke = [](uint16_t port) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::close(fd);
    };
    poke(c.direct ? proxy.port() : target.port());
  }
}

// A name server that never answers: each transfer ends at its own deadline
// and a local one alongside is not held.
TEST_F(HttpNameTest, ASilentNameServerCostsEachTransferItsOwnDeadlineOnly) {
  using Clock = std::chrono::steady_clock;
  struct Run {
    std::string url;
    std::chrono::milliseconds deadline;
    bool local;
    std::atomic<bool> done{false};
    std::atomic<bool> answered{false};
    Clock::duration took{};
  };
  Run runs[] = {
      {"http://silent.test/", 1000ms, false},
      {"http://another.silent.test:8080/x", 1400ms, false},
      {"https://silent.test/", 1200ms, false},
      {url("/status/200"), 5000ms, true},
  };
  const auto start = Clock::now();
  for (auto& run : runs) {
    auto one = [](Run* run, ClientOptions options, Clock::time_point start) -> asio::awaitable<void> {
      auto client = HttpClient::create(options);
      auto request = client->prepare(Method::Get, run->url, {}, std::nullopt);
      auto r = co_await async::with_timeout(run->deadline, client->send(std::move(*request)));
      run->took = Clock::now() - start;
      run->answered = r && r->has_value();
      run->done = true;
    };
    asio::co_spawn(asio::make_strand(runtime_.executor()), one(&run, silent_, start), asio::detached);
  }
  for (int i = 0; i < 1000; ++i) {
    if (std::all_of(std::begin(runs), std::end(runs), [](const Run& r) { return r.done.load(); })) break;
    std::this_thread::sleep_for(10ms);
  }
  for (const auto& run : runs) {
    ASSERT_TRUE(run.done) << run.url;
    if (run.local) {
      EXPECT_TRUE(run.answered) << run.url;
      // Done before the first lookup is given up: nothing held it.
      EXPECT_LT(run.took, 1000ms) << run.url << " was held";
    } else {
      EXPECT_FALSE(run.answered) << run.url;
      EXPECT_GE(run.took, run.deadline) << run.url;
      EXPECT_LT(run.took, run.deadline + 200ms * test::kSanitizerSlowdown) << run.url;
    }
  }
  // Nothing is left waiting on the lookups that were dropped.
  const auto after = Clock::now();
  EXPECT_TRUE(get(url("/status/200")));
  EXPECT_LT(Clock::now() - after, 1s);
}

TEST(HttpUrl, HostsAreBracketedWhenTheyAreIpv6Literals) {
  EXPECT_EQ(url_host("::1"), "[::1]");
  EXPECT_EQ(url_host("2001:db8::1"), "[2001:db8::1]");
  EXPECT_EQ(url_host("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(url_host("host:8080"), "host:8080");
  EXPECT_EQ(url_host("[::1]"), "[::1]");
}

TEST(HttpUrl, InternationalisedHostsTakeTheirAsciiForm) {
  auto u = Url::parse(
      "http://b\xC3\xBC"
      "cher.test:8080/x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host(), "xn--bcher-kva.test");
  EXPECT_EQ(u->text(), "http://xn--bcher-kva.test:8080/x");
  EXPECT_EQ(u->authority(), "xn--bcher-kva.test:8080");
  // Either form is the same origin; a relative redirect keeps the host.
  EXPECT_TRUE(u->same_origin(*Url::parse("http://xn--bcher-kva.test:8080/y")));
  EXPECT_EQ(u->join("/z")->text(), "http://xn--bcher-kva.test:8080/z");
}

TEST(HttpUrl, UserInfoIsSplitOff) {
  auto u = Url::parse("http://a%20b:p%3Ass@example.com:8080/x?y#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->text(), "http://example.com:8080/x?y");
  ASSERT_TRUE(u->credentials());
  EXPECT_EQ(u->credentials()->user, "a b");
  EXPECT_EQ(u->credentials()->password, "p:ss");
  EXPECT_EQ(u->authority(), "example.com:8080");
  EXPECT_EQ(Url::parse("https://example.com:443/")->authority(), "example.com");
  EXPECT_EQ(Url::parse("http://[::1]:81/")->authority(), "[::1]:81");
  EXPECT_EQ(redact_user_info("http://u:p@h/x@y"), "http://h/x@y");
  EXPECT_EQ(redact_user_info("u:p@h"), "h");
}

}  // namespace
}  // namespace va::net::http
