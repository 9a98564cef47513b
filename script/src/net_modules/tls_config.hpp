// The TLS client configuration of the scripts' connections, built once per
// process on first use and shared afterwards: TLS 1.2 and 1.3, a fixed list
// of cipher suites, key-exchange groups and signature schemes, certificate
// timestamps asked for but not judged, and server certificates verified
// against the platform's trusted roots. A failed build is tried again by the
// next caller.
#pragma once

#include <asio/ssl/context.hpp>
#include <expected>
#include <memory>
#include <string>

namespace va::script::net_binding {

std::expected<std::shared_ptr<asio::ssl::context>, std::string> script_tls_config();

// The lists the configuration offers, in order of preference (OpenSSL names).
inline constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr const char* kGroups = "X25519:P-256:P-384";
inline constexpr const char* kSignatureSchemes =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha256:rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";

}  // namespace va::script::net_binding
