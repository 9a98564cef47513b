/*
 * Builds the TLS client context for the scripts' connections. build() sets protocol versions and
 * algorithm lists from the header's constants, turns off session reuse and renegotiation, loads
 * the platform's DER roots into a new store and requires server verification. script_tls_config
 * hands build to a process-wide once holder, which shares the result.
 */
#include "script/src/net_modules/tls_config.hpp"

#include <openssl/ct.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/src/probe/once.hpp"
#include "platform/src/certs/root_certs.hpp"

namespace va::script::net_binding {

namespace {

// Takes the earliest queued OpenSSL error, then clears the rest so that later messages carry no
// stale codes; with an empty queue the text is just `what`.
std::string openssl_failure(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return text;
}

std::expected<std::shared_ptr<asio::ssl::context>, std::string> build() {
  auto roots = platform::load_root_certificates();
  if (!roots) return std::unexpected("Failed to load platform certs: " + roots.error());
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  // Each setter returns 1 on success; on the first failure the partly set context is released with
  // its shared_ptr.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return std::unexpected(openssl_failure("TLS versions not available"));
  }
  if (SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 || SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1)
    return std::unexpected(openssl_failure("cipher suites not available"));
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1)
    return std::unexpected(openssl_failure("key-exchange groups not available"));
  if (SSL_CTX_set1_sigalgs_list(ctx, kSignatureSchemes) != 1)
    return std::unexpected(openssl_failure("signature schemes not available"));
  // No session is resumed: every connection is verified in full.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);

  X509_STORE* store = X509_STORE_new();
  for (const auto& der : *roots) {
    const unsigned char* p = der.data();
    // A block that is no usable certificate is skipped.
    if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
      // The store holds its own reference to the certificate, so the parsed copy is freed here.
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
  }
  // Errors left by skipped blocks or refused additions are cleared so they do not show up in a
  // later failure text.
  ERR_clear_error();
  // Every trusted root is an anchor in its own right.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  // The context takes ownership of the store.
  SSL_CTX_set_cert_store(ctx, store);
  SSL_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  // With no callback, a failed chain check ends the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Timestamps are asked for in the hello; whatever arrives is accepted.
  if (SSL_CTX_enable_ct(ctx, SSL_CT_VALIDATION_PERMISSIVE) != 1) ERR_clear_error();
  return context;
}

}  // namespace

std::expected<std::shared_ptr<asio::ssl::context>, std::string> script_tls_config() {
  // The holder is never deleted.
  static auto* once = new net::probe::ProcessOnce<asio::ssl::context, std::string>();
  return once->get(&build);
}

}  // namespace va::script::net_binding
