// The web-certificate check: a first TLS connection that accepts any
// certificate reads and describes the server's own (leaf) certificate; a
// second one, verifying chain, dates and server name against the platform's
// trusted roots, decides whether it is "valid". A self-signed certificate
// (alone, subject text equal to issuer text) is judged by its dates and name
// without the second connection.
//
// Each connection (with its handshake, and for the first the name
// resolution) is bounded: a first connection that runs out of time fails the
// check with the time-out text, a second one gives "invalid".
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/src/tls/certificate.hpp"

namespace va::net::tls {

// A server name as the TLS client takes it: a DNS host name (sent as SNI)
// or a literal IP address (sent as none, used only for the name check).
struct ServerName {
  std::string text;
  bool is_ip = false;
};
std::optional<ServerName> parse_server_name(std::string_view text);

inline constexpr std::string_view kFailedToParseDomain = "Failed to parse domain";
inline constexpr std::string_view kNoCertificates = "No certificates found";
inline constexpr std::string_view kFailedToLoadPlatformCerts = "Failed to load platform certs";

struct CheckRequest {
  std::string address;                // host name or literal address
  std::optional<std::string> domain;  // server name; the address when absent
  uint16_t port = 443;
  std::chrono::steady_clock::duration connection_limit = std::chrono::seconds(5);
};

// The result, or the text of the run's error.
asio::awaitable<std::expected<WebCertificateResult, std::string>> check_web_certificate(CheckRequest request);

// The trusted roots, loaded once per process (a failed load is tried again
// by the next check).
struct RootCertificates;
std::expected<std::shared_ptr<const RootCertificates>, std::string> platform_certs();

}  // namespace va::net::tls
