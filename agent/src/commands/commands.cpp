#include "agent/src/commands/commands.hpp"

#include <fmt/format.h>

namespace va::agent {
namespace {

std::expected<void, CommandError> not_available(const char* what) {
  return std::unexpected(CommandError(CommandError::Kind::NotAvailable, what));
}

std::string_view kind_name(CommandError::Kind kind) {
  switch (kind) {
    case CommandError::Kind::NotAvailable: return "NotAvailable";
    case CommandError::Kind::Failed: return "Failed";
  }
  return "Error";
}

}  // namespace

std::string CommandError::display() const {
  if (kind_ == Kind::NotAvailable) return "not available in this build: " + detail_;
  return detail_;
}

std::string CommandError::diagnostic() const {
  return fmt::format("{}({:?})", kind_name(kind_), detail_);
}

std::expected<void, CommandError> run_service_dispatcher() {
  return not_available("running the service");
}

std::expected<void, CommandError> install_service() {
  return not_available("installing the service");
}

std::expected<void, CommandError> uninstall_service() {
  return not_available("removing the service");
}

std::expected<void, CommandError> update_command() {
  return not_available("replacing the executable");
}

}  // namespace va::agent
