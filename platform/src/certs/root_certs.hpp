// The platform's trusted root certificates, as DER bytes in the platform's
// order: the PEM file named by SSL_CERT_FILE when it is set, else the
// system's bundle.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace va::platform {

using DerCertificate = std::vector<uint8_t>;

// Every CERTIFICATE block of the file, in file order; the reason on failure
// (a file that cannot be read, or holds no certificate).
std::expected<std::vector<DerCertificate>, std::string> load_root_certificates();

// The PEM file load_root_certificates reads.
std::string root_certificate_file();

}  // namespace va::platform
