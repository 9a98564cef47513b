// TLS set-up of an endpoint: TLS 1.3 only, Ed25519 signatures only, a
// self-signed certificate over the endpoint's key. Path validation is replaced
// by a key check inside the handshake: the dialler accepts only the key it
// dialled, the listener requires an Ed25519 client certificate and learns the
// peer's node id from it. ALPN: the dialler offers exactly one protocol, the
// listener selects it only when it is in its accepted list and refuses a
// client that offers none.
#pragma once

#include <asio/ssl.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transport/src/transport/error.hpp"
#include "transport/src/transport/node_id.hpp"

namespace va::transport {

struct TlsContexts {
  std::unique_ptr<asio::ssl::context> client;
  std::unique_ptr<asio::ssl::context> server;
  std::shared_ptr<std::vector<std::string>> accepted_alpns;
};

// Builds both contexts for `key`; fails with a bind error text.
std::expected<TlsContexts, TransportError> make_tls_contexts(const SecretKey& key,
                                                             std::vector<std::string> accepted_alpns);

// Prepares a client SSL object before its handshake: the node id that the
// peer's certificate must carry and the one ALPN offered.
bool prepare_client(SSL* ssl, const NodeId& expected, const std::string& alpn);

// After a completed handshake: the peer's Ed25519 key and the selected ALPN.
std::optional<NodeId> peer_node_id(SSL* ssl);
std::string selected_alpn(SSL* ssl);

// Whether the last failed handshake on `ssl` was aborted by our key check.
bool key_check_failed(SSL* ssl);

// The most recent OpenSSL error queue entry as text (and clears the queue).
std::string last_ssl_error();

}  // namespace va::transport
