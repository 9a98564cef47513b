/*
 * Readers, renders and runs of three kinds that the dispatch runs itself. AgentPing keeps nothing
 * and reports only an error, from a spawned task when a runtime is present. Calculated keeps its
 * expression template, expands it per item, and sends the parsed expression as an event. Host
 * reads its kind, interface and mode, but its run releases the emitter and emits nothing. The
 * AgentPing and Calculated renders build fresh records, while Host's render copies itself.
 */
#include "collector/src/source/builtin.hpp"

#include <optional>
#include <string_view>

#include "core/src/async/runtime.hpp"
#include "core/src/vars/args.hpp"

namespace va {

// --- AgentPing ------------------------------------------------------------

std::expected<SourceRecordPtr, FieldError> AgentPingSource::from_args(Object /*source_args*/) {
  // The arguments are ignored, so any object, including an empty one, makes the same record.
  return std::make_shared<const AgentPingSource>();
}

SourceRecordPtr AgentPingSource::render(const VarScope&) const {
  return std::make_shared<const AgentPingSource>();
}

std::expected<void, SourceError> AgentPingSource::run(const VarScope&, MessageEmitter emitter) const {
  // Only a server answers agent pings; the agent reports that from a task,
  // as every kind with a task does.
  auto report = [](MessageEmitter emitter) -> asio::awaitable<void> {
    emitter.error("Not in a server context");
    co_return;
  };
  // With a runtime on this thread, the error is sent from a spawned task after run has returned;
  // without one it is sent inline. In both cases run returns success, and the failure travels only
  // as an emitter error.
  if (auto ex = async::current_executor()) {
    async::spawn(*ex, report(std::move(emitter)));
  } else {
    emitter.error("Not in a server context");
  }
  return {};
}

// --- Calculated -----------------------------------------------------------

std::expected<SourceRecordPtr, FieldError> CalculatedArgs::from_args(Object source_args) {
  // A missing "expr" is not refused here; whatever template it yields is checked only when a run
  // parses it.
  return std::make_shared<const CalculatedArgs>(template_arg_or_empty(source_args, "expr"));
}

SourceRecordPtr CalculatedArgs::render(const VarScope& scope) const {
  return std::make_shared<const CalculatedArgs>(expr.render(scope));
}

std::expected<void, SourceError> CalculatedArgs::run(const VarScope&, MessageEmitter emitter) const {
  // Parsing happens at every run, so an expansion that makes a bad expression fails only that run,
  // as an expression SourceError, and sends no event.
  auto parsed = Expr::parse(expr.view());
  if (!parsed) return std::unexpected(SourceError::expression(std::move(parsed.error())));
  // The timestamp is the wall clock's now, not the scheduler's replaceable clock.
  emitter.emit(Event(ExprEvent{emitter.item_id(), std::nullopt, DateTime::now(),
                               std::make_shared<const Expr>(std::move(*parsed))}));
  return {};
}

// --- Host -----------------------------------------------------------------

namespace {

std::optional<HostKind> host_kind_from_name(std::string_view name) {
  // Names must match exactly, case included; any other text is unknown to this lookup.
  if (name == "NetworkInterfaceIn") return HostKind::NetworkInterfaceIn;
  if (name == "NetworkInterfaceOut") return HostKind::NetworkInterfaceOut;
  return std::nullopt;
}

std::optional<HostMode> host_mode_from_name(std::string_view name) {
  if (name == "Other") return HostMode::Other;
  if (name == "Packets") return HostMode::Packets;
  if (name == "Errors") return HostMode::Errors;
  if (name == "Dropped") return HostMode::Dropped;
  return std::nullopt;
}

}  // namespace

std::expected<HostArgs, FieldError> HostArgs::read(const Object& source_args) {
  HostArgs args;
  auto kind = enum_arg<HostKind>(source_args, "kind", host_kind_from_name,
                                 {HostKind::NetworkInterfaceIn, HostKind::NetworkInterfaceIn});
  // An error from enum_arg is passed up unchanged, and no record is made.
  if (!kind) return std::unexpected(kind.error());
  args.kind = *kind;
  // An absent interface becomes an empty text.
  args.interface = text_arg_or_empty(source_args, "interface");
  // Only the four texts below name a mode; any other text means Other.
  auto mode =
      enum_arg<HostMode>(source_args, "mode", host_mode_from_name, {HostMode::Other, HostMode::Other});
  if (!mode) return std::unexpected(mode.error());
  args.mode = *mode;
  return args;
}

std::expected<SourceRecordPtr, FieldError> HostArgs::from_args(Object source_args) {
  auto args = read(source_args);
  if (!args) return std::unexpected(args.error());
  return std::make_shared<const HostArgs>(std::move(*args));
}

SourceRecordPtr HostArgs::render(const VarScope&) const {
  return std::make_shared<const HostArgs>(*this);
}

std::expected<void, SourceError> HostArgs::run(const VarScope&, MessageEmitter emitter) const {
  // The emitter is released at once, and no event is emitted.
  emitter.release();
  return {};
}

}  // namespace va
