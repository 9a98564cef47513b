#include "collector/src/kinds/web_certificate/run.hpp"

#include "net/src/probe/probe.hpp"
#include "net/src/tls/check.hpp"

namespace va {

namespace {

// The check bounds each of its connections itself, so the task runs without
// a deadline of its own.
asio::awaitable<void> web_certificate_task(WebCertificateArgs args, std::chrono::steady_clock::duration limit,
                                           MessageEmitter emitter) {
  net::tls::CheckRequest request{std::string(args.address.view()), std::nullopt, args.port, limit};
  if (args.domain) request.domain = std::string(args.domain->view());
  auto result = co_await net::tls::check_web_certificate(std::move(request));
  if (result) {
    emitter.emit_result(Value::from_string(result->serialize()));
  } else {
    emitter.emit_result(std::unexpected(std::move(result.error())));
  }
}

}  // namespace

std::expected<void, SourceError> run_web_certificate(WebCertificateArgs args, const VarScope& scope,
                                                     MessageEmitter emitter) {
  // Without a bound a server that never finishes its handshake would hold
  // the item for good.
  auto limit = net::probe::limit_from_seconds(net::probe::seconds_setting(scope, "net.timeout", 5));
  net::probe::spawn_task(web_certificate_task(std::move(args), limit, std::move(emitter)));
  return {};
}

}  // namespace va
