// The description of a server's certificate that the web-certificate check
// reports, and its compact JSON text:
//
//   {"x509":{"version":2,"serial":"0a:ff:01","signature_algorithm":"1.2.840.113549.1.1.11",
//    "issuer":"CN=CA","not_before":{"value":"Mar  1 08:05:09 2025 +00:00","timestamp":1740816309},
//    "not_after":{...},"subject":"C=DE, O=Org, CN=host","public_key_algorithm":"1.2.840.10045.2.1",
//    "alternative_names":["host","192.0.2.1"]},"result":{"value":"valid","message":""}}
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace va::net::tls {

struct CertTime {
  std::string value;  // "Mar  1 08:05:09 2025 +00:00"
  int64_t timestamp = 0;
  friend bool operator==(const CertTime&, const CertTime&) = default;
};

struct X509Info {
  uint32_t version = 0;             // as encoded: 2 for a version 3 certificate
  std::string serial;               // encoded bytes as lower-case hex joined by ":"
  std::string signature_algorithm;  // dotted OID
  std::string issuer;
  CertTime not_before;
  CertTime not_after;
  std::string subject;
  std::string public_key_algorithm;  // dotted OID
  // The subject-alternative names: DNS names, IP addresses, e-mail
  // addresses and URIs as text, in certificate order.
  std::vector<std::string> alternative_names;
};

enum class Verdict : uint8_t { Valid = 0, Invalid, ValidButSelfSigned };
std::string_view verdict_text(Verdict verdict);  // "valid", "invalid", "valid-but-self-signed"

struct WebCertificateResult {
  X509Info x509;
  Verdict verdict = Verdict::Invalid;
  std::string message;  // always empty today

  std::string serialize() const;
};

// The name text that stands for a name that cannot be written.
inline constexpr std::string_view kInvalidName = "<X509Error: Invalid X.509 name>";

// Describes a DER certificate; the parser's error text when it does not
// parse ("Parsing Error: ...").
std::expected<X509Info, std::string> describe_certificate(std::span<const uint8_t> der);

// A JSON string literal (quotes included) with the escaping of the result.
std::string json_string(std::string_view text);

// "Mar  1 08:05:09 2025 +00:00" for a time in seconds since 1970 (UTC).
std::string cert_time_text(int64_t timestamp);

}  // namespace va::net::tls
