/*
 * Runs an external program once per run. run_external builds argv from the rendered command and
 * arguments, then spawns a task that reports the result of external_body within the
 * "external.timeout" limit. external_body awaits the process and turns a failure into an I/O error
 * text. Otherwise it joins the lossily decoded standard output and standard error into one string
 * value.
 */
#include "collector/src/kinds/external/run.hpp"

#include "core/src/log/log.hpp"
#include "net/src/probe/probe.hpp"
#include "net/src/process/process.hpp"

namespace va {

namespace {

asio::awaitable<net::probe::ProbeResult> external_body(std::vector<std::string> argv) {
  auto ran = co_await net::run_process(std::move(argv));
  // The process error is wrapped as an I/O SourceError, and that error's display text becomes the
  // probe's failure.
  if (!ran) co_return std::unexpected(SourceError::io(ran.error().display()).display());
  std::string text = net::probe::decode_lossy(ran->out) + net::probe::decode_lossy(ran->err);
  log::log(log::Level::Trace, "source.external", "Result: {}", text);
  co_return Value::from_string(std::move(text));
}

}  // namespace

std::expected<void, SourceError> run_external(ExternalArgs args, const VarScope& scope,
                                              MessageEmitter emitter) {
  // Read in seconds, with 5 as the default.
  const uint64_t timeout = net::probe::seconds_setting(scope, "external.timeout", 5);
  std::vector<std::string> argv;
  argv.reserve(args.args.size() + 1);
  // The command goes first, as argv[0], followed by the arguments in their given order.
  argv.emplace_back(args.cmd.view());
  for (const auto& arg : args.args) argv.emplace_back(arg.view());
  net::probe::spawn_task(net::probe::report_within(net::probe::limit_from_seconds(timeout),
                                                   external_body(std::move(argv)), std::move(emitter)));
  return {};
}

}  // namespace va
