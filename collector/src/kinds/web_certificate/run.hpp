// The WebCertificate run: the two-connection certificate check of
// net/src/tls, each connection bounded by "net.timeout" (5 s), reporting the
// certificate's JSON text or the check's error.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>

#include "collector/src/kinds/web_certificate/args.hpp"
#include "collector/src/source/source.hpp"

namespace va {

std::expected<void, SourceError> run_web_certificate(WebCertificateArgs args, const VarScope& scope,
                                                     MessageEmitter emitter);

}  // namespace va
