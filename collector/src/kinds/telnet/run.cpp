/*
 * Runs the Telnet kind: it reads the settings, chooses the host, and spawns one task that sends
 * the command and reports the printed output once, bounded by "telnet.timeout".
 */
#include "collector/src/kinds/telnet/run.hpp"

#include "net/src/probe/probe.hpp"
#include "net/src/telnet/telnet.hpp"

namespace va {

namespace {

// TelnetOptions are left at their defaults. A failure is reported as text prefixed with "Telnet
// error: ".
asio::awaitable<net::probe::ProbeResult> telnet_body(std::string host, uint16_t port, std::string cmd) {
  net::TelnetOptions options;
  auto output = co_await net::telnet_execute(std::move(host), port, std::move(cmd), std::move(options));
  if (!output) co_return std::unexpected("Telnet error: " + output.error().display());
  co_return Value::from_string(std::move(*output));
}

}  // namespace

TelnetSettings read_telnet_settings(const VarScope& scope) {
  return {net::probe::text_setting(scope, "net.address"),
          net::probe::seconds_setting(scope, "telnet.timeout", 5)};
}

std::expected<void, SourceError> run_telnet(TelnetArgs args, const VarScope& scope, MessageEmitter emitter) {
  TelnetSettings settings = read_telnet_settings(scope);
  // The address setting is used as it stands: its placeholders are not expanded.
  std::string host(args.host ? args.host->view() : settings.address.view());
  // The host template is used as stored, so its placeholders are expanded only by an earlier
  // render.
  net::probe::spawn_task(net::probe::report_within(
      net::probe::limit_from_seconds(settings.timeout),
      telnet_body(std::move(host), args.port, std::string(args.cmd.view())), std::move(emitter)));
  return {};
}

}  // namespace va
