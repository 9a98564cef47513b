#include "collector/src/kinds/web_certificate/run.hpp"

#include <asio/strand.hpp>

#include "core/src/async/runtime.hpp"
#include "net/src/probe/probe.hpp"
#include "net/src/tls/check.hpp"

namespace va {

asio::awaitable<void> web_certificate_task(WebCertificateArgs args, std::chrono::steady_clock::duration limit,
                                           MessageEmitter emitter) {
  tls::CheckRequest request{std::string(args.address.view()), std::nullopt, args.port, limit};
  if (args.domain) request.domain = std::string(args.domain->view());
  auto result = co_await tls::check_web_certificate(std::move(request));
  if (result) {
    emitter.emit_value(Value::from_string(result->serialize()));
  } else {
    emitter.error(result.error());
  }
}

std::expected<void, SourceError> run_web_certificate(WebCertificateArgs args, const VarScope& scope,
                                                     MessageEmitter emitter) {
  // Without a bound a server that never finishes its handshake would hold
  // the item for good.
  auto limit = probe::limit_from_seconds(probe::seconds_setting(scope, "net.timeout", 5));
  auto ex = async::current_executor();
  if (!ex) return std::unexpected(SourceError::io("no asynchronous runtime on this thread"));
  async::spawn(asio::make_strand(*ex), web_certificate_task(std::move(args), limit, std::move(emitter)));
  return {};
}

}  // namespace va
