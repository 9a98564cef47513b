/*
 * Reads the WebCertificate arguments as plain text: an empty address when none is given, port 443
 * by default, and an optional domain.
 */
#include "collector/src/kinds/web_certificate/args.hpp"

#include "core/src/vars/args.hpp"

namespace va {

std::expected<WebCertificateArgs, FieldError> WebCertificateArgs::from_args(Object source_args) {
  WebCertificateArgs a;
  a.address = text_arg_or_empty(source_args, "address");
  a.port = int_arg_or<uint16_t>(source_args, "port", 443);
  a.domain = text_arg(source_args, "domain");
  return a;
}

}  // namespace va
