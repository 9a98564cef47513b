/*
 * Builds an endpoint's TLS contexts from its Ed25519 key and checks peers by key inside the
 * handshake. make_tls_contexts installs one self-signed certificate in a client and a server
 * context, together with verify, ClientHello and ALPN callbacks. Before each dial, prepare_client
 * attaches a ClientState holding the expected node id, which client_verify compares with the leaf.
 * Afterwards, peer_node_id, selected_alpn and key_check_failed read the outcome from the SSL
 * object.
 */
#include "transport/src/transport/tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <openssl/x509.h>

#include <fmt/format.h>
#include <cstring>

namespace va::transport {
namespace {

struct ClientState {
  NodeId expected;
  bool key_mismatch = false;
};

// The slot is allocated once, and its free callback deletes the ClientState when the SSL object is
// freed, so the SSL object owns what prepare_client allocates.
int client_state_index() {
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<ClientState*>(ptr); });
  return index;
}

std::optional<NodeId> ed25519_key_of(X509* cert) {
  if (!cert) return std::nullopt;
  EVP_PKEY* pkey = X509_get0_pubkey(cert);
  if (!pkey || EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519) return std::nullopt;
  std::uint8_t raw[32];
  std::size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(pkey, raw, &len) != 1 || len != 32) return std::nullopt;
  auto id = NodeId::from_bytes(std::span<const std::uint8_t>(raw, len));
  if (!id) return std::nullopt;
  return *id;
}

// Only the leaf matters: its key is the identity; chains and dates are not
// looked at, since no certificate authority stands behind node keys.
int client_verify(int, X509_STORE_CTX* store) {
  // Certificates above the leaf are accepted unconditionally; only depth 0 decides.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* state = static_cast<ClientState*>(SSL_get_ex_data(ssl, client_state_index()));
  auto key = ed25519_key_of(X509_STORE_CTX_get_current_cert(store));
  if (state && key && *key == state->expected) {
    // Clearing the error overrides the failure OpenSSL reports for a self-signed leaf with no
    // trusted issuer.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  // Also reached when prepare_client was never called; the flag lets key_check_failed tell this
  // refusal from other handshake failures.
  if (state) state->key_mismatch = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

int server_verify(int, X509_STORE_CTX* store) {
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  // Any Ed25519 leaf passes; the listener learns who the peer is afterwards through peer_node_id.
  if (ed25519_key_of(X509_STORE_CTX_get_current_cert(store))) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// A client that offers no ALPN at all is refused before anything else.
int client_hello_check(SSL* ssl, int* alert, void*) {
  const unsigned char* data = nullptr;
  std::size_t len = 0;
  // Only the extension's presence is checked here; which names it lists is left to alpn_select.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data, &len) != 1) {
    *alert = SSL_AD_NO_APPLICATION_PROTOCOL;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

int alpn_select(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void* arg) {
  // Walks the client's length-prefixed names in the client's order and picks the first accepted
  // one. For example, bytes 3 a b c 2 x y with accepted {"xy"} skip "abc" at 0 and select "xy" at
  // 4, pointing into the client's buffer.
  auto* accepted = static_cast<std::vector<std::string>*>(arg);
  unsigned int pos = 0;
  while (pos < inlen) {
    unsigned int len = in[pos];
    // A length byte that reaches past the list ends the walk instead of reading beyond it.
    if (pos + 1 + len > inlen) break;
    std::string_view offered(reinterpret_cast<const char*>(in + pos + 1), len);
    for (const auto& name : *accepted) {
      if (name == offered) {
        *out = in + pos + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
    }
    pos += 1 + len;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::expected<void, TransportError> configure(SSL_CTX* ctx, X509* cert, EVP_PKEY* pkey) {
  // Both contexts are limited to TLS 1.3 and Ed25519 signatures and get the same certificate and
  // key; check_private_key confirms that they match.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set1_sigalgs_list(ctx, "ed25519") != 1 ||
      SSL_CTX_set1_client_sigalgs_list(ctx, "ed25519") != 1 || SSL_CTX_use_certificate(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, pkey) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return std::unexpected(TransportError::bind(fmt::format("TLS set-up failed: {}", last_ssl_error())));
  }
  // Sessions are never resumed: every connection proves its key afresh.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  return {};
}

}  // namespace

std::string last_ssl_error() {
  // ERR_get_error pops the earliest queued entry, and the rest of the queue is cleared so that
  // later calls see no stale errors.
  unsigned long code = ERR_get_error();
  std::string text =
      code ? ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "unknown" : "no detail";
  ERR_clear_error();
  return text;
}

std::expected<TlsContexts, TransportError> make_tls_contexts(const SecretKey& key,
                                                             std::vector<std::string> accepted_alpns) {
  // OpenSSL's raw Ed25519 private key is the 32-byte seed, so the certificate carries the same
  // public key as the node id.
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed().data(), key.seed().size()));
  if (!pkey)
    return std::unexpected(TransportError::bind(fmt::format("key set-up failed: {}", last_ssl_error())));

  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  X509_set_version(cert.get(), 2);
  std::uint8_t serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 16-byte serial a positive ASN.1 integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365 * 10);
  X509_set_pubkey(cert.get(), pkey.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("varnel node"),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  // A null digest is what Ed25519 signing requires.
  if (X509_sign(cert.get(), pkey.get(), nullptr) <= 0) {
    return std::unexpected(
        TransportError::bind(fmt::format("certificate set-up failed: {}", last_ssl_error())));
  }

  TlsContexts out;
  // Held by a shared pointer because the server's ALPN callback keeps a raw pointer to it, so it
  // must outlive the server context.
  out.accepted_alpns = std::make_shared<std::vector<std::string>>(std::move(accepted_alpns));
  out.client = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  out.server = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  if (auto r = configure(out.client->native_handle(), cert.get(), pkey.get()); !r)
    return std::unexpected(r.error());
  if (auto r = configure(out.server->native_handle(), cert.get(), pkey.get()); !r)
    return std::unexpected(r.error());
  SSL_CTX_set_verify(out.client->native_handle(), SSL_VERIFY_PEER, client_verify);
  // The listener also refuses a client that sends no certificate.
  SSL_CTX_set_verify(out.server->native_handle(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     server_verify);
  SSL_CTX_set_client_hello_cb(out.server->native_handle(), client_hello_check, nullptr);
  SSL_CTX_set_alpn_select_cb(out.server->native_handle(), alpn_select, out.accepted_alpns.get());
  return out;
}

bool prepare_client(SSL* ssl, const NodeId& expected, const std::string& alpn) {
  // The wire form prefixes the name with one length byte, so names of 1 to 255 bytes fit; "abc"
  // becomes 4 bytes.
  if (alpn.empty() || alpn.size() > 255) return false;
  auto* state = new ClientState{expected};
  SSL_set_ex_data(ssl, client_state_index(), state);
  std::string wire;
  wire.push_back(static_cast<char>(alpn.size()));
  wire += alpn;
  // SSL_set_alpn_protos returns 0 on success.
  return SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                             static_cast<unsigned>(wire.size())) == 0;
}

std::optional<NodeId> peer_node_id(SSL* ssl) {
  return ed25519_key_of(SSL_get0_peer_certificate(ssl));
}

std::string selected_alpn(SSL* ssl) {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &data, &len);
  return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
}

// Returns false for SSL objects without a ClientState, such as those on the listener side.
bool key_check_failed(SSL* ssl) {
  auto* state = static_cast<ClientState*>(SSL_get_ex_data(ssl, client_state_index()));
  return state && state->key_mismatch;
}

}  // namespace va::transport
