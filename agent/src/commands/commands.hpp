// The work behind the subcommands that run, install and remove the service
// and replace the executable during an update. Each returns success or a
// CommandError; the program entry turns an error into its fatal-failure
// message ("Failed to run service: <diagnostic>" and so on).
#pragma once

#include <expected>
#include <string>

#include "collector/src/source/source.hpp"

namespace va::agent {

class CommandError {
 public:
  enum class Kind { NotAvailable, Failed };

  CommandError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The text for users: "not available in this build: running the service".
  std::string display() const;
  // The diagnostic rendering with the kind: NotAvailable("running the service").
  std::string diagnostic() const;

 private:
  Kind kind_;
  std::string detail_;
};

// Runs the service in the foreground until it is asked to stop, with the
// source kinds of `kinds`; a stop held past its bound ends the process
// through `end_run`.
std::expected<void, CommandError> run_service_dispatcher(SourceFactoryPtr kinds, void (*end_run)(int));
std::expected<void, CommandError> install_service();
std::expected<void, CommandError> uninstall_service();
// The hand-over step of a self-update (replaces the executable).
std::expected<void, CommandError> update_command();

}  // namespace va::agent
