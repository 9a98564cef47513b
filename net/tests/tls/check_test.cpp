/*
 * Runs check_web_certificate against real openssl s_server processes and compares the verdict and
 * certificate description it returns. The suite makes one root CA, writes it to a temporary
 * directory and points SSL_CERT_FILE at it before any check runs, so leaves signed by that root
 * verify. TearDownTestSuite frees what SetUpTestSuite released from its owners. Each case starts a
 * server with serve, which sets port_, and only then calls check, which connects to port_. Other
 * tests cover refused connections, bad domains, the deadline and parse_server_name.
 */
#include "net/src/tls/check.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/src/async/runtime.hpp"
#include "net/src/probe/probe.hpp"
#include "net/tests/tls/cert_factory.hpp"
#include "platform/tests/support/child.hpp"

namespace va::net::tls {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using test::Child;
using test::TempDir;

// A temporary CA given through SSL_CERT_FILE, and certificates for the
// servers of the matrix.
class WebCertificateCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ca_key_ = new_key().release();
    CertSpec ca;
    ca.subject = {{"CN", "Test Root"}};
    ca.ca = true;
    // Ten times 86400, so the root outlives every leaf the suite signs with it.
    ca.not_after = 10 * 86400;
    ca_ = make_cert(ca, ca_key_).release();
    write_pem(dir_->path() / "ca.pem", {ca_});
    ::setenv("SSL_CERT_FILE", (dir_->path() / "ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    X509_free(ca_);
    EVP_PKEY_free(ca_key_);
    delete dir_;
  }

  void SetUp() override {
    if (!test::have_program("openssl")) GTEST_SKIP() << "openssl is not installed";
  }

  // Starts s_server with the certificate chain (leaf first) and its key.
  std::unique_ptr<Child> serve(const std::string& name, std::vector<X509*> chain, EVP_PKEY* key,
                               std::vector<std::string> extra = {}) {
    auto cert = dir_->path() / (name + ".pem");
    auto key_file = dir_->path() / (name + ".key");
    // Only the leaf goes to -cert; any further certificates go to -cert_chain.
    write_pem(cert, {chain.front()});
    write_key(key_file, key);
    // port_ is also the port that check connects to afterwards.
    port_ = test::free_port();
    std::vector<std::string> argv = {
        "openssl", "s_server",        "-accept", "127.0.0.1:" + std::to_string(port_), "-cert", cert.string(),
        "-key",    key_file.string(), "-www"};
    if (chain.size() > 1) {
      auto rest = dir_->path() / (name + "-chain.pem");
      write_pem(rest, std::vector<X509*>(chain.begin() + 1, chain.end()));
      argv.insert(argv.end(), {"-cert_chain", rest.string()});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto peer = std::make_unique<Child>(argv, dir_->path() / (name + ".out"));
    // Waiting for ACCEPT makes sure the server listens before check connects; otherwise the check
    // could meet a refused connection.
    EXPECT_TRUE(peer->wait_for("ACCEPT")) << peer->out();
    return peer;
  }

  std::expected<WebCertificateResult, std::string> check(std::optional<std::string> domain,
                                                         std::string address = "127.0.0.1",
                                                         std::chrono::milliseconds limit = 5s) {
    // block_on runs the check on the two-thread runtime and waits for it; limit bounds the check,
    // as SilentAcceptorTimesOut shows.
    return runtime_.block_on(check_web_certificate(CheckRequest{address, std::move(domain), port_, limit}));
  }

  // Every leaf shares leaf_key_ and serial 0a:ff:01 and is signed by the test root; a negative
  // not_after such as -60 gives a certificate that has already expired.
  static Cert leaf(const std::string& cn, const std::string& alt_names, long not_after = 86400) {
    CertSpec spec;
    spec.subject = {{"CN", cn}};
    spec.alt_names = alt_names;
    spec.not_after = not_after;
    spec.serial = {0x0A, 0xFF, 0x01};
    return make_cert(spec, leaf_key_.get(), ca_, ca_key_);
  }

  async::Runtime runtime_{2};
  uint16_t port_ = 0;
  static inline TempDir* dir_ = nullptr;
  static inline EVP_PKEY* ca_key_ = nullptr;
  static inline X509* ca_ = nullptr;
  // Made once at static initialisation and shared by every leaf and by the servers that present
  // them.
  static inline Key leaf_key_ = new_key();
};

TEST_F(WebCertificateCheck, VerdictsOfTheMatrix) {
  auto good = leaf("localhost", "DNS:localhost,IP:127.0.0.1");
  auto expired = leaf("localhost", "DNS:localhost,IP:127.0.0.1", -60);
  struct Case {
    const char* name;
    X509* cert;
    std::optional<std::string> domain;
    Verdict verdict;
  };
  const Case cases[] = {
      {"valid by address", good.get(), std::nullopt, Verdict::Valid},
      {"valid by name", good.get(), "localhost", Verdict::Valid},
      {"wrong name", good.get(), "other.example", Verdict::Invalid},
      {"expired", expired.get(), "localhost", Verdict::Invalid},
  };
  for (const auto& c : cases) {
    // A new server for each case; the previous one ends when its unique_ptr leaves scope at the
    // end of the iteration.
    auto server = serve("leaf", {c.cert}, leaf_key_.get());
    auto r = check(c.domain);
    ASSERT_TRUE(r) << c.name << ": " << r.error() << server->out();
    EXPECT_EQ(r->verdict, c.verdict) << c.name;
    // The description never depends on the verdict.
    EXPECT_EQ(r->x509.subject, "CN=localhost") << c.name;
    EXPECT_EQ(r->x509.issuer, "CN=Test Root") << c.name;
    EXPECT_EQ(r->x509.serial, "0a:ff:01") << c.name;
    // DNS and IP entries come out in order as plain texts, without their prefixes.
    EXPECT_EQ(r->x509.alternative_names, (std::vector<std::string>{"localhost", "127.0.0.1"})) << c.name;
    // Even the Invalid cases carry an empty message.
    EXPECT_EQ(r->message, "");
  }
}

TEST_F(WebCertificateCheck, ChainThroughAnIntermediate) {
  auto mid_key = new_key();
  CertSpec mid;
  mid.subject = {{"CN", "Test Intermediate"}};
  mid.ca = true;
  auto intermediate = make_cert(mid, mid_key.get(), ca_, ca_key_);
  CertSpec spec;
  spec.subject = {{"CN", "localhost"}};
  spec.alt_names = "DNS:localhost";
  auto cert = make_cert(spec, leaf_key_.get(), intermediate.get(), mid_key.get());
  // The intermediate reaches the client only through the server's chain, since SSL_CERT_FILE holds
  // just the root.
  auto server = serve("chain", {cert.get(), intermediate.get()}, leaf_key_.get());
  auto r = check("localhost");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->verdict, Verdict::Valid);
  // The reported issuer is the leaf's, not the root's.
  EXPECT_EQ(r->x509.issuer, "CN=Test Intermediate");
}

TEST_F(WebCertificateCheck, SelfSignedIsJudgedByDatesAndName) {
  auto key = new_key();
  auto self = [&](long not_after) {
    CertSpec spec;
    spec.subject = {{"CN", "test"}};
    spec.not_after = not_after;
    return make_cert(spec, key.get());
  };
  // Signed by their own key rather than the test root, so no chain verifies them.
  auto current = self(86400);
  auto expired = self(-60);
  struct Case {
    const char* name;
    X509* cert;
    std::string domain;
    Verdict verdict;
  };
  const Case cases[] = {
      {"current, its name", current.get(), "test", Verdict::ValidButSelfSigned},
      {"current, another name", current.get(), "localhost", Verdict::Invalid},
      {"expired", expired.get(), "test", Verdict::Invalid},
  };
  for (const auto& c : cases) {
    // One connection only: the server takes no second one.
    auto server = serve("self", {c.cert}, key.get(), {"-naccept", "1"});
    auto r = check(c.domain);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->verdict, c.verdict) << c.name;
    EXPECT_EQ(r->x509.subject, "CN=test");
    EXPECT_EQ(r->x509.issuer, "CN=test");
  }
}

TEST_F(WebCertificateCheck, SelfSignedLeafWithMoreCertificatesIsVerified) {
  auto key = new_key();
  CertSpec spec;
  spec.subject = {{"CN", "test"}};
  auto self = make_cert(spec, key.get());
  // A self-signed leaf sent together with the root is verified as a chain, which fails, so the
  // verdict is Invalid rather than ValidButSelfSigned.
  auto server = serve("self-plus", {self.get(), ca_}, key.get());
  auto r = check("test");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->verdict, Verdict::Invalid);
}

TEST_F(WebCertificateCheck, SecondConnectionRefusedIsInvalid) {
  auto good = leaf("localhost", "DNS:localhost,IP:127.0.0.1");
  // A CA-signed leaf needs a second connection, which -naccept 1 refuses; that yields an Invalid
  // verdict, not an error.
  auto server = serve("once", {good.get()}, leaf_key_.get(), {"-naccept", "1"});
  auto r = check("localhost");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->verdict, Verdict::Invalid);
}

TEST_F(WebCertificateCheck, SilentAcceptorTimesOut) {
  // The kernel completes the TCP handshake; nobody ever speaks TLS.
  test::SilentListener silent;
  ASSERT_NE(silent.port, 0);
  // check connects to port_, so pointing it at the silent listener replaces starting a server.
  port_ = silent.port;
  auto start = std::chrono::steady_clock::now();
  auto r = check("localhost", "127.0.0.1", 300ms);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), probe::kDeadlineElapsed);
  // The limit cuts the wait short: the deadline error arrives well within three seconds.
  EXPECT_LT(elapsed, 3s);
}

TEST_F(WebCertificateCheck, FailuresBeforeTheVerdict) {
  // A free port with nothing listening on it.
  port_ = test::free_port();
  auto refused = check(std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Connection refused");
  // These fail with kFailedToParseDomain even though the port would also refuse, so the domain is
  // parsed before any connection is tried.
  for (std::string domain : {"", "bad name", "-lead.example", "1.2.3.999"}) {
    auto r = check(domain);
    ASSERT_FALSE(r) << domain;
    EXPECT_EQ(r.error(), kFailedToParseDomain) << domain;
  }
}

TEST(ServerName, NamesAndAddresses) {
  EXPECT_TRUE(parse_server_name("192.0.2.10")->is_ip);
  EXPECT_TRUE(parse_server_name("2001:db8::1")->is_ip);
  EXPECT_FALSE(parse_server_name("example.com")->is_ip);
  // A trailing dot and an underscore in a label are accepted; brackets, an empty label and a
  // 64-character label are refused.
  EXPECT_TRUE(parse_server_name("example.com."));
  EXPECT_TRUE(parse_server_name("_srv.example"));
  EXPECT_FALSE(parse_server_name("[::1]"));
  EXPECT_FALSE(parse_server_name("a..b"));
  EXPECT_FALSE(parse_server_name(std::string(64, 'a') + ".com"));
  // An internationalised name is named in its ASCII form, as certificates hold it.
  EXPECT_EQ(parse_server_name("b\xc3\xbc"
                              "cher.test")
                .value_or(ServerName{})
                .text,
            "xn--bcher-kva.test");
  // Bytes that are not valid UTF-8 are refused rather than converted.
  EXPECT_FALSE(
      parse_server_name("b\xff"
                        "cher.test"));
}

}  // namespace
}  // namespace va::net::tls
