// Certificates made for the tests: keys, names, dates, alternative names,
// CA flags and signatures chosen by the test, written as PEM files.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace va::net::tls::testing {

// Deleters that let Key and Cert free their OpenSSL objects when the owning unique_ptr goes away.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

inline Key new_key() {
  return Key(EVP_EC_gen("P-256"));
}

// With joins_previous set, the entry goes into the same relative distinguished name as the entry
// before it, making it multi-valued; type tells OpenSSL how to read the value bytes.
struct NameEntry {
  std::string field;  // "C", "O", "CN", ...
  std::string value;
  bool joins_previous = false;  // same relative distinguished name
  int type = MBSTRING_UTF8;
};

// The offsets are seconds from the moment the certificate is made: by default it is valid from an
// hour ago until a day ahead. A non-empty time text replaces its offset.
struct CertSpec {
  std::vector<NameEntry> subject;
  long not_before = -3600;  // seconds from now
  long not_after = 86400;
  std::string not_before_text;  // ASN.1 time text, overrides not_before
  std::string not_after_text;
  std::string alt_names;  // "DNS:localhost,IP:127.0.0.1"
  bool ca = false;
  std::vector<unsigned char> serial = {0x01};  // content bytes
};

// Each entry is appended at the end; set 0 starts a new relative distinguished name, -1 adds to
// the last one. The caller owns the returned name and frees it.
inline X509_NAME* make_name(const std::vector<NameEntry>& entries) {
  X509_NAME* name = X509_NAME_new();
  for (const auto& e : entries) {
    X509_NAME_add_entry_by_txt(name, e.field.c_str(), e.type,
                               reinterpret_cast<const unsigned char*>(e.value.data()),
                               static_cast<int>(e.value.size()), -1, e.joins_previous ? -1 : 0);
  }
  return name;
}

// Signed by `issuer` with `issuer_key`, or self-signed when issuer is null.
inline Cert make_cert(const CertSpec& spec, EVP_PKEY* key, X509* issuer = nullptr,
                      EVP_PKEY* issuer_key = nullptr) {
  Cert cert(X509_new());
  // Version value 2 encodes X.509 v3, which the extensions below need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER* serial = ASN1_INTEGER_new();
  // The content bytes as given, leading zero included.
  std::vector<unsigned char> der = {0x02, static_cast<unsigned char>(spec.serial.size())};
  der.insert(der.end(), spec.serial.begin(), spec.serial.end());
  const unsigned char* p = der.data();
  // The bytes are tag 0x02, a one-byte length and the content, so the content is at most 127
  // bytes; {0x00, 0x80} parses as 02 02 00 80, leading zero kept.
  d2i_ASN1_INTEGER(&serial, &p, static_cast<long>(der.size()));
  X509_set_serialNumber(cert.get(), serial);
  ASN1_INTEGER_free(serial);
  if (spec.not_before_text.empty()) {
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.not_before);
  } else {
    ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), spec.not_before_text.c_str());
  }
  if (spec.not_after_text.empty()) {
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.not_after);
  } else {
    ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), spec.not_after_text.c_str());
  }
  X509_NAME* subject = make_name(spec.subject);
  X509_set_subject_name(cert.get(), subject);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  // The set calls keep their own copy, so the temporary name is freed here.
  X509_NAME_free(subject);
  X509_set_pubkey(cert.get(), key);
  X509V3_CTX ctx;
  // The context names the issuer, so "hash" and other extension values resolve against the right
  // certificate; a self-signed one is its own issuer.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str())) {
      X509_add_ext(cert.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
  };
  if (spec.ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  add(NID_subject_key_identifier, "hash");
  if (!spec.alt_names.empty()) add(NID_subject_alt_name, spec.alt_names);
  // Signed with issuer_key when given, else with the certificate's own key.
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

// All certificates go into one file in the given order, replacing what it held.
inline void write_pem(const std::filesystem::path& path, std::vector<X509*> certs) {
  FILE* f = std::fopen(path.c_str(), "w");
  for (X509* c : certs) PEM_write_X509(f, c);
  std::fclose(f);
}

inline void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

inline std::vector<uint8_t> der_of(X509* cert) {
  unsigned char* der = nullptr;
  // i2d_X509 allocates the buffer since der starts null; it is freed after the copy.
  int n = i2d_X509(cert, &der);
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

}  // namespace va::net::tls::testing
