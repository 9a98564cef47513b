/*
 * Wraps the service and update operations as agent commands, turning each callee failure into a
 * CommandError of kind Failed that carries the callee's error text. It also gives that error a
 * user-facing text and a diagnostic form.
 */
#include "agent/src/commands/commands.hpp"

#include <fmt/format.h>

#include "agent/src/service/service.hpp"
#include "update/src/handover/handover.hpp"

namespace va::agent {
namespace {

// Gives diagnostic() the kind's name; the fallback covers a value outside the enum.
std::string_view kind_name(CommandError::Kind kind) {
  switch (kind) {
    case CommandError::Kind::NotAvailable: return "NotAvailable";
    case CommandError::Kind::Failed: return "Failed";
  }
  return "Error";
}

}  // namespace

std::string CommandError::display() const {
  // Only NotAvailable gets a prefix; Failed shows its detail bare.
  if (kind_ == Kind::NotAvailable) return "not available in this build: " + detail_;
  return detail_;
}

std::string CommandError::diagnostic() const {
  // Example: Failed with detail abc gives Failed("abc"), as {:?} quotes and escapes the string.
  return fmt::format("{}({:?})", kind_name(kind_), detail_);
}

std::expected<void, CommandError> run_service_dispatcher(SourceFactoryPtr kinds, void (*end_run)(int)) {
  auto ran = service::run_service_dispatcher(std::move(kinds), end_run);
  // The dispatcher's error becomes the detail as it is; install and uninstall pass their error's
  // diagnostic(), update its display().
  if (!ran) return std::unexpected(CommandError(CommandError::Kind::Failed, ran.error()));
  return {};
}

std::expected<void, CommandError> install_service() {
  auto done = service::install_service();
  if (!done) return std::unexpected(CommandError(CommandError::Kind::Failed, done.error().diagnostic()));
  return {};
}

std::expected<void, CommandError> uninstall_service() {
  auto done = service::uninstall_service();
  if (!done) return std::unexpected(CommandError(CommandError::Kind::Failed, done.error().diagnostic()));
  return {};
}

std::expected<void, CommandError> update_command() {
  auto done = update::update_command();
  if (!done) return std::unexpected(CommandError(CommandError::Kind::Failed, done.error().display()));
  return {};
}

}  // namespace va::agent
