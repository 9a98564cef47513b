/*
 * Registers the WebCertificate kind. Its record's render returns the record unchanged, so
 * run_web_certificate gets the arguments as read.
 */
#include "collector/src/kinds/web_certificate/kind.hpp"

#include "collector/src/kinds/web_certificate/run.hpp"
#include "collector/src/source/source.hpp"
#include "collector/src/source/wired.hpp"

namespace va {

void register_web_certificate(SourceFactory& factory) {
  factory.set(SourceType::WebCertificate, wire_kind<WebCertificateArgs>(&run_web_certificate));
}

}  // namespace va
