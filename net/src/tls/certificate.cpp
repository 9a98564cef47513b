/*
 * Turns a DER certificate into the fields the web-certificate check reports, then writes them with
 * the verdict as compact JSON. describe_certificate parses once through OpenSSL and fills X509Info
 * by field: the serial from its DER bytes, names through name_text, times through cert_time, and
 * alternative names from the extension. Name attributes are written as UTF-8, decoded from UTF-16,
 * or hex, and a name with an unreadable value collapses to kInvalidName. serialize writes the
 * fields in a fixed key order, using json_string for every text.
 */
#include "net/src/tls/certificate.hpp"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "core/src/codec/hex.hpp"
#include "core/src/value/json.hpp"
#include "core/src/value/utf8.hpp"

namespace va::net::tls {

namespace {

// Gives the dotted numeric form (last argument 1), never the library's long name.
std::string oid_text(const ASN1_OBJECT* obj) {
  if (!obj) return {};
  std::array<char, 256> buf{};
  int n = OBJ_obj2txt(buf.data(), static_cast<int>(buf.size()), obj, 1);
  // OBJ_obj2txt returns the full text length even when it truncated into the buffer, so a length
  // of 256 or more is read again into a string of exactly that size.
  if (n <= 0) return {};
  if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  OBJ_obj2txt(big.data(), n + 1, obj, 1);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

// Tries the fixed table of dotted OIDs first, then the library's short name for a known NID, and
// falls back to the dotted OID itself.
std::string short_name(const ASN1_OBJECT* obj) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"2.5.4.3", "CN"},
      {"2.5.4.6", "C"},
      {"2.5.4.7", "L"},
      {"2.5.4.8", "ST"},
      {"2.5.4.10", "O"},
      {"2.5.4.11", "OU"},
      {"0.9.2342.19200300.100.1.25", "DC"},
      {"1.2.840.113549.1.9.1", "Email"},
  };
  std::string oid = oid_text(obj);
  for (const auto& [k, v] : kNames) {
    if (k == oid) return std::string(v);
  }
  int nid = OBJ_obj2nid(obj);
  if (nid != NID_undef) {
    if (const char* sn = OBJ_nid2sn(nid)) return sn;
  }
  return oid;
}

// UTF-16BE to UTF-8; nothing for an odd length or a broken surrogate pair.
std::optional<std::string> bmp_text(std::string_view bytes) {
  if (bytes.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t u = (static_cast<uint8_t>(bytes[i]) << 8) | static_cast<uint8_t>(bytes[i + 1]);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // Since the size is even, this holds only when the high surrogate is the last unit, so its
      // low half is missing.
      if (i + 3 >= bytes.size()) return std::nullopt;
      char32_t low = (static_cast<uint8_t>(bytes[i + 2]) << 8) | static_cast<uint8_t>(bytes[i + 3]);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // For example D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(out, u);
  }
  return out;
}

// An empty optional makes name_text reject the whole name.
std::optional<std::string> attribute_value(const ASN1_STRING* value) {
  std::string_view bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                         static_cast<std::size_t>(ASN1_STRING_length(value)));
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_GENERALSTRING:
    case V_ASN1_GRAPHICSTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_VIDEOTEXSTRING:
    case V_ASN1_OBJECT_DESCRIPTOR:
      // These types are not converted; their bytes are kept only when they already form valid
      // UTF-8.
      if (!is_valid_utf8(bytes)) return std::nullopt;
      return std::string(bytes);
    case V_ASN1_BMPSTRING: return bmp_text(bytes);
    default: {
      // Any other string type becomes upper-case hex with no separator.
      return codec::hex_encode(bytes, codec::HexCase::Upper);
    }
  }
}

// Yields an empty string for a name with no entries.
std::string name_text(const X509_NAME* name) {
  if (!name) return std::string(kInvalidName);
  std::string out;
  int count = X509_NAME_entry_count(name);
  int previous_set = -1;
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    auto value = attribute_value(X509_NAME_ENTRY_get_data(entry));
    if (!value) return std::string(kInvalidName);
    int set = X509_NAME_ENTRY_set(entry);
    // Entries with the same set index belong to one multi-valued RDN and are joined by " + "; a
    // new set is separated by ", ", as in "C=DE, O=Org, CN=host".
    if (i > 0) out += set == previous_set ? " + " : ", ";
    previous_set = set;
    out += short_name(X509_NAME_ENTRY_get_object(entry));
    out += '=';
    out += *value;
  }
  return out;
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days(year_month_day(year(static_cast<int>(y)), month(m), day(d))).time_since_epoch().count();
}

CertTime cert_time(const ASN1_TIME* t) {
  std::tm tm{};
  // A missing or unreadable time yields an empty value and timestamp 0.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return CertTime{};
  int64_t days = days_from_civil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                 static_cast<unsigned>(tm.tm_mday));
  // For example 2025-03-01 is day 20148, so 20148 * 86400 + 8 * 3600 + 5 * 60 + 9 = 1740816309.
  int64_t ts = days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  return CertTime{cert_time_text(ts), ts};
}

std::string serial_text(const ASN1_INTEGER* serial) {
  // The content octets as encoded (a leading zero byte kept).
  unsigned char* der = nullptr;
  int n = i2d_ASN1_INTEGER(serial, &der);
  if (n <= 2 || !der) {
    OPENSSL_free(der);
    return {};
  }
  // der[0] is the INTEGER tag and der[1] the length; a length byte with its high bit set is the
  // long form, followed by (der[1] & 0x7F) length octets.
  std::size_t pos = 1;
  std::size_t header = 2;
  if (der[pos] & 0x80) header = 2 + (der[pos] & 0x7F);
  std::string out;
  // Only the content octets are written, with a sign-padding zero byte kept: a 20-byte serial with
  // a top bit set encodes as 02 15 00 ..., so 21 bytes appear, beginning with "00:".
  if (header < static_cast<std::size_t>(n)) {
    out = codec::hex_encode(std::span<const uint8_t>(der + header, static_cast<std::size_t>(n) - header),
                            codec::HexCase::Lower, ':');
  }
  OPENSSL_free(der);
  return out;
}

std::vector<std::string> alternative_names(X509* cert) {
  std::vector<std::string> out;
  // A certificate without the extension gives an empty list; the decoded stack is freed at the
  // end.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    switch (gn->type) {
      case GEN_DNS:
      case GEN_EMAIL:
      case GEN_URI: {
        const ASN1_IA5STRING* s = gn->d.ia5;
        std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                              static_cast<std::size_t>(ASN1_STRING_length(s)));
        // Invalid UTF-8 is replaced rather than rejecting the name.
        out.push_back(utf8_lossy(text));
        break;
      }
      case GEN_IPADD: {
        const ASN1_OCTET_STRING* ip = gn->d.ip;
        std::array<char, INET6_ADDRSTRLEN> buf{};
        int len = ASN1_STRING_length(ip);
        // Only 4- and 16-byte addresses are written; any other length, and any other name type, is
        // skipped.
        int family = len == 4 ? AF_INET : len == 16 ? AF_INET6 : 0;
        if (family && inet_ntop(family, ASN1_STRING_get0_data(ip), buf.data(), buf.size()))
          out.emplace_back(buf.data());
        break;
      }
      default: break;
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// The flag puts a comma before every key but the first.
void field(std::string& out, std::string_view key, bool& first) {
  if (!first) out += ',';
  first = false;
  out += json_string(key);
  out += ':';
}

void write_time(std::string& out, const CertTime& t) {
  out += "{\"value\":";
  out += json_string(t.value);
  out += ",\"timestamp\":";
  out += std::to_string(t.timestamp);
  out += '}';
}

}  // namespace

std::string_view verdict_text(Verdict verdict) {
  switch (verdict) {
    case Verdict::Valid: return "valid";
    case Verdict::Invalid: return "invalid";
    case Verdict::ValidButSelfSigned: return "valid-but-self-signed";
  }
  // Reached only for a value outside the enumerators.
  return "invalid";
}

std::string cert_time_text(int64_t timestamp) {
  using namespace std::chrono;
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  sys_seconds t{seconds(timestamp)};
  auto day_point = floor<days>(t);
  year_month_day ymd(day_point);
  // floor keeps the day and time of day correct for negative timestamps, before 1970.
  hh_mm_ss hms(t - day_point);
  char buf[64];
  // %2u pads a one-digit day with a space, as in "Mar  1".
  std::snprintf(buf, sizeof buf, "%s %2u %02d:%02d:%02d %04d +00:00",
                kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<int>(ymd.year()));
  return buf;
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  put_json_escaped(out, text);
  out += '"';
  return out;
}

// Keys come in a fixed order inside "x509", followed by the "result" object holding the verdict
// and message.
std::string WebCertificateResult::serialize() const {
  std::string out;
  out.reserve(128);
  out += "{\"x509\":{";
  bool first = true;
  field(out, "version", first);
  out += std::to_string(x509.version);
  field(out, "serial", first);
  out += json_string(x509.serial);
  field(out, "signature_algorithm", first);
  out += json_string(x509.signature_algorithm);
  field(out, "issuer", first);
  out += json_string(x509.issuer);
  field(out, "not_before", first);
  write_time(out, x509.not_before);
  field(out, "not_after", first);
  write_time(out, x509.not_after);
  field(out, "subject", first);
  out += json_string(x509.subject);
  field(out, "public_key_algorithm", first);
  out += json_string(x509.public_key_algorithm);
  field(out, "alternative_names", first);
  out += '[';
  for (std::size_t i = 0; i < x509.alternative_names.size(); ++i) {
    if (i) out += ',';
    out += json_string(x509.alternative_names[i]);
  }
  out += "]},\"result\":{\"value\":";
  out += json_string(verdict_text(verdict));
  out += ",\"message\":";
  out += json_string(message);
  out += "}}";
  return out;
}

std::expected<X509Info, std::string> describe_certificate(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  // Clearing first means the error read on failure comes from this parse and not from an earlier
  // call.
  ERR_clear_error();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                   X509_free);
  if (!cert) {
    unsigned long e = ERR_get_error();
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    return std::unexpected(std::string("Parsing Error: ") + (reason ? reason : "invalid certificate"));
  }
  X509Info info;
  // The encoded version number is kept unchanged, so a version 3 certificate reports 2.
  info.version = static_cast<uint32_t>(X509_get_version(cert.get()));
  info.serial = serial_text(X509_get0_serialNumber(cert.get()));
  const X509_ALGOR* sig_alg = nullptr;
  // This reads the outer signature algorithm of the certificate.
  X509_get0_signature(nullptr, &sig_alg, cert.get());
  if (sig_alg) {
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, sig_alg);
    info.signature_algorithm = oid_text(obj);
  }
  info.issuer = name_text(X509_get_issuer_name(cert.get()));
  info.not_before = cert_time(X509_get0_notBefore(cert.get()));
  info.not_after = cert_time(X509_get0_notAfter(cert.get()));
  info.subject = name_text(X509_get_subject_name(cert.get()));
  // Fields whose parts are absent stay empty strings.
  if (X509_PUBKEY* key = X509_get_X509_PUBKEY(cert.get())) {
    ASN1_OBJECT* obj = nullptr;
    X509_PUBKEY_get0_param(&obj, nullptr, nullptr, nullptr, key);
    info.public_key_algorithm = oid_text(obj);
  }
  info.alternative_names = alternative_names(cert.get());
  return info;
}

}  // namespace va::net::tls
