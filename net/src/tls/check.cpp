/*
 * Runs the web-certificate check as coroutines on one strand per check. The first stage resolves
 * the address, parses the server name and opens a non-verifying TLS connection that copies out the
 * leaf certificate in DER and counts the chain; describe_certificate then turns the leaf into the
 * result's details. A lone certificate whose subject text equals its issuer text is judged offline
 * by self_signed_acceptable. Any other is verified by a second connection whose store holds the
 * platform roots, which are parsed once per process and shared read-only. Each connection stage
 * runs under with_timeout with the request's connection_limit.
 */
#include "net/src/tls/check.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/async/spawn_on.hpp"
#include "core/src/async/timeout.hpp"
#include "net/src/addr/address_range.hpp"
#include "net/src/dns/query.hpp"
#include "net/src/dns/resolver.hpp"
#include "net/src/probe/once.hpp"
#include "net/src/probe/probe.hpp"
#include "platform/src/certs/root_certs.hpp"

namespace va::net::tls {

// Owns every X509 in certificates and frees each one on destruction; checks hold it through
// shared_ptr<const>, so the certificates live as long as any check still uses them.
struct RootCertificates {
  std::vector<X509*> certificates;
  ~RootCertificates() {
    for (X509* c : certificates) X509_free(c);
  }
};

namespace {

using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

// The stream is declared after the context it was built on, so it is destroyed first, while that
// context still exists.
struct Connection {
  std::unique_ptr<asio::ssl::context> context;
  std::unique_ptr<Stream> stream;
};

// Letters, digits, hyphen and underscore; every character of every label must be one of these.
bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Both connections refuse anything below TLS 1.2, so a server that offers only older versions
// fails the first stage with the handshake's error text.
std::unique_ptr<asio::ssl::context> client_context() {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

// Falls back to a fixed text when the error category gives an empty message, so the caller never
// receives an empty error.
std::string tls_error_text(const std::error_code& ec) {
  std::string text = ec.message();
  return text.empty() ? "TLS handshake failed" : text;
}

// Connects and runs the handshake; the error text of the failing step.
asio::awaitable<std::expected<Connection, std::string>> open(asio::ip::address address, uint16_t port,
                                                             std::unique_ptr<asio::ssl::context> context,
                                                             ServerName name, bool verify) {
  // When called from check_on_strand this is the strand, so the socket's handlers run there as
  // well.
  auto ex = co_await asio::this_coro::executor;
  Connection c{std::move(context), nullptr};
  c.stream = std::make_unique<Stream>(ex, *c.context);
  std::error_code ec;
  co_await c.stream->next_layer().async_connect(asio::ip::tcp::endpoint(address, port),
                                                asio::redirect_error(asio::use_awaitable, ec));
  // A connect failure reports the plain error message, without the TLS fallback text.
  if (ec) co_return std::unexpected(ec.message());
  SSL* ssl = c.stream->native_handle();
  // SNI is sent only for host names; a literal address goes out with none.
  if (!name.is_ip) SSL_set_tlsext_host_name(ssl, name.text.c_str());
  // With verification on, the expected host name or IP is set on the SSL's parameters, so a name
  // mismatch fails the handshake itself and reaches the caller as a handshake error.
  if (verify) {
    if (name.is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.text.c_str());
    } else {
      SSL_set1_host(ssl, name.text.c_str());
    }
  }
  co_await c.stream->async_handshake(asio::ssl::stream_base::client,
                                     asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(tls_error_text(ec));
  co_return std::move(c);
}

// The leaf in DER and how many certificates the server sent; a count of 1 is half of the
// self-signed test in check_on_strand.
struct ServerCertificate {
  std::vector<uint8_t> leaf;
  std::size_t count = 0;
};

asio::awaitable<std::expected<ServerCertificate, std::string>> read_server_certificate(
    asio::ip::address address, uint16_t port, ServerName name) {
  auto ctx = client_context();
  // Any chain and any name are accepted here: this connection only reads.
  ctx->set_verify_mode(asio::ssl::verify_none);
  auto connection = co_await open(address, port, std::move(ctx), name, false);
  if (!connection) co_return std::unexpected(connection.error());
  // On the client side OpenSSL's peer chain includes the leaf, so index 0 is the server's own
  // certificate.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(connection->stream->native_handle());
  if (!chain || sk_X509_num(chain) == 0) co_return std::unexpected(std::string(kNoCertificates));
  ServerCertificate out;
  out.count = static_cast<std::size_t>(sk_X509_num(chain));
  // With der null, i2d_X509 allocates the output buffer; it is copied into leaf and then released
  // with OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_X509(sk_X509_value(chain, 0), &der);
  if (n <= 0) co_return std::unexpected(std::string(kNoCertificates));
  out.leaf.assign(der, der + n);
  OPENSSL_free(der);
  co_return out;
}

// Yields true only when the connect and the verifying handshake both succeed; any failure, name or
// chain included, yields false and never the error branch.
asio::awaitable<std::expected<bool, std::string>> verify_server_certificate(
    asio::ip::address address, uint16_t port, ServerName name,
    std::shared_ptr<const RootCertificates> roots) {
  auto ctx = client_context();
  // SSL_CTX_set_cert_store hands the store to the context, and X509_STORE_add_cert takes its own
  // reference to each root, so RootCertificates keeps ownership of its certificates.
  X509_STORE* store = X509_STORE_new();
  for (X509* root : roots->certificates) X509_STORE_add_cert(store, root);
  // Every root is a trust anchor in its own right.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_cert_store(ctx->native_handle(), store);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  // The connection is only opened to see whether the handshake passes; it is dropped when the
  // coroutine returns.
  auto connection = co_await open(address, port, std::move(ctx), name, true);
  co_return connection.has_value();
}

// A self-signed certificate counts when it is within its dates and made
// out for the server name.
bool self_signed_acceptable(std::span<const uint8_t> der, const ServerName& name) {
  // A parse failure yields null and the certificate counts as unacceptable.
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                   X509_free);
  if (!cert) return false;
  // X509_cmp_current_time gives a negative value for a time at or before now and 0 on error, so a
  // notBefore in the future or unreadable rejects, as does a notAfter that has passed or cannot be
  // read.
  if (X509_cmp_current_time(X509_get0_notBefore(cert.get())) >= 0) return false;
  if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) <= 0) return false;
  if (name.is_ip) return X509_check_ip_asc(cert.get(), name.text.c_str(), 0) == 1;
  return X509_check_host(cert.get(), name.text.data(), name.text.size(), 0, nullptr) == 1;
}

}  // namespace

// A literal address keeps its text unchanged and is marked is_ip; no label rules apply to it.
std::optional<ServerName> parse_server_name(std::string_view text) {
  if (auto ip = net::parse_literal_address(text)) return ServerName{std::string(text), true};
  // An internationalised name is named and matched in its ASCII form: that
  // is what a certificate holds and what goes out as the server name.
  const auto ascii = dns::ascii_name(text);
  if (!ascii) return std::nullopt;
  std::string_view name = *ascii;
  // The trailing dot is dropped only for the checks below; the returned text is *ascii, so it
  // keeps the dot.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return std::nullopt;
  std::size_t start = 0;
  bool all_numeric_last = false;
  // Walks the labels between dots; after the last one start becomes size()+1 and the loop ends.
  // For "a..b" the middle label is empty and the name is rejected.
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    auto label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return std::nullopt;
    // Reset for every label, so after the loop it describes only the last one: "host.123" is
    // rejected, "123.host" is not.
    all_numeric_last = true;
    for (char c : label) {
      if (!is_label_char(c)) return std::nullopt;
      if (c < '0' || c > '9') all_numeric_last = false;
    }
    start = dot + 1;
  }
  // "1.2.3.999" is neither an address nor a name.
  if (all_numeric_last) return std::nullopt;
  return ServerName{*ascii, false};
}

std::expected<std::shared_ptr<const RootCertificates>, std::string> platform_certs() {
  // Allocated once and never destroyed, so it remains usable by any check still running while the
  // process shuts down.
  static auto* once = new probe::ProcessOnce<const RootCertificates, std::string>();
  return once->get([]() -> std::expected<std::shared_ptr<const RootCertificates>, std::string> {
    auto ders = platform::load_root_certificates();
    if (!ders) return std::unexpected(std::string(kFailedToLoadPlatformCerts));
    auto roots = std::make_shared<RootCertificates>();
    for (const auto& der : *ders) {
      const unsigned char* p = der.data();
      // A block that is no usable certificate is skipped.
      if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size())))
        roots->certificates.push_back(cert);
    }
    // Drops the error-queue entries that failed parses left on this thread, so they do not show up
    // in later OpenSSL error reports there.
    ERR_clear_error();
    return roots;
  });
}

namespace {

// First carries what the timed first stage hands on: the resolved address, the parsed name and the
// certificate it read.
asio::awaitable<std::expected<WebCertificateResult, std::string>> check_on_strand(CheckRequest request) {
  struct First {
    asio::ip::address address;
    ServerName name;
    ServerCertificate certificate;
  };
  // The lambda takes the request by value, so the coroutine frame holds its own copy for as long
  // as it is suspended.
  auto first_stage = [](CheckRequest request) -> asio::awaitable<std::expected<First, std::string>> {
    auto address = co_await net::resolve_host(request.address);
    if (!address) co_return std::unexpected(address.error().display());
    // The domain, when given, is the name sent and checked; otherwise the address text is parsed,
    // so a literal address becomes an IP name.
    auto name = parse_server_name(request.domain ? *request.domain : request.address);
    if (!name) co_return std::unexpected(std::string(kFailedToParseDomain));
    auto certificate = co_await read_server_certificate(*address, request.port, *name);
    if (!certificate) co_return std::unexpected(certificate.error());
    co_return First{*address, std::move(*name), std::move(*certificate)};
  };
  // One time bound covers resolution, connect and handshake together; an empty outer result means
  // it elapsed.
  auto first = co_await async::with_timeout(request.connection_limit, first_stage(request));
  if (!first) co_return std::unexpected(std::string(probe::kDeadlineElapsed));
  if (!*first) co_return std::unexpected(first->error());
  const First& f = **first;

  auto info = describe_certificate(f.certificate.leaf);
  if (!info) co_return std::unexpected(info.error());
  WebCertificateResult result;
  // A self-signed leaf inside a longer chain is not treated as self-signed and goes to full
  // verification.
  bool self_signed = f.certificate.count == 1 && info->subject == info->issuer;
  result.x509 = std::move(*info);
  if (self_signed) {
    result.verdict =
        self_signed_acceptable(f.certificate.leaf, f.name) ? Verdict::ValidButSelfSigned : Verdict::Invalid;
    co_return result;
  }
  // Roots are loaded only for non-self-signed certificates, so a self-signed check never touches
  // the platform store.
  auto roots = platform_certs();
  if (!roots) co_return std::unexpected(roots.error());
  auto verified = co_await async::with_timeout(
      request.connection_limit, verify_server_certificate(f.address, request.port, f.name, *roots));
  // A time-out and a failed verification both give Invalid rather than an error.
  result.verdict = verified && **verified ? Verdict::Valid : Verdict::Invalid;
  co_return result;
}

}  // namespace

// Both stages run inside spawn_on on a fresh strand built from the caller's executor; a check only
// returns after they finish.
asio::awaitable<std::expected<WebCertificateResult, std::string>> check_web_certificate(
    CheckRequest request) {
  // The bounds race their operations; on a strand the two never run on two
  // threads at once, whatever executor the caller has.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await async::spawn_on(strand, check_on_strand(std::move(request)));
}

}  // namespace va::net::tls
