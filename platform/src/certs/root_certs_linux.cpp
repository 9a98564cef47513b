/*
 * Reads the root certificates with OpenSSL: root_certificate_file names the PEM file, and
 * load_root_certificates walks it block by block, keeping the DER bytes of each nonempty
 * CERTIFICATE block in file order and passing over blocks of any other name.
 */
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/src/certs/root_certs.hpp"

namespace va::platform {

std::string root_certificate_file() {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) return file;
  return X509_get_default_cert_file();
}

std::expected<std::vector<DerCertificate>, std::string> load_root_certificates() {
  std::string path = root_certificate_file();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
  if (!bio) return std::unexpected("cannot read " + path);
  std::vector<DerCertificate> out;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Any result but 1 ends the walk, whether at the file's end or at a block that cannot be
    // parsed; blocks read before it are kept.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    if (std::string_view(name) == "CERTIFICATE" && length > 0) out.emplace_back(data, data + length);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the file leaves a "no start line" record
  if (out.empty()) return std::unexpected("no certificate in " + path);
  return out;
}

}  // namespace va::platform
