// The commands the scheduler accepts and the handle through which the rest of
// the agent gives them. A command with an answer carries the sending end of a
// one-shot reply; dropping a command unanswered closes that reply, and
// dropping a command that carries an emitter releases it.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "collector/src/events/emitter.hpp"
#include "collector/src/events/event.hpp"
#include "collector/src/source/source.hpp"
#include "collector/src/source/source_type.hpp"
#include "core/src/async/channel.hpp"
#include "core/src/async/oneshot.hpp"
#include "core/src/value/value.hpp"

namespace va {

using ConfigTree = std::vector<int64_t>;

// An operating-system I/O failure with its display text.
struct IoError {
  std::error_code code;
  std::string message;

  static IoError from(const std::error_code& ec) { return IoError{ec, ec.message()}; }
  // Kind Other with the given text.
  static IoError other(std::string text) {
    return IoError{std::make_error_code(std::errc::io_error), std::move(text)};
  }
  std::string display() const { return message; }
};

// Fields in this order; `longest_*` are absent when nothing is scheduled.
struct SchedulerStats {
  std::optional<ItemId> longest_item;
  std::optional<uint32_t> longest_duration_ms;
  uint64_t running = 0;
  uint64_t max_executions = 0;
  uint64_t scheduled = 0;
  uint64_t completed_runs = 0;
  uint64_t sources = 0;
  uint64_t states = 0;
  uint64_t queued_events = 0;
  uint64_t variable_names = 0;
  uint64_t config_groups = 0;
  uint64_t variables = 0;
};

namespace command {

struct ScheduleItem {
  ItemId item_id;
  SourceType source_type;
  Object source_args;
  ConfigTree config_tree;
  uint32_t interval = 0;
  uint64_t delay_secs = 1;
  std::optional<DateTime> first_run;
};
struct TestSource {
  Source source;
  ConfigTree config_tree;
  Object settings;
  MessageEmitter emitter;
};
struct RunItem {
  ItemId item_id;
  MessageEmitter emitter;
};
struct GetLastRunAt {
  ItemId item_id;
  async::OneShotSender<std::optional<DateTime>> reply;
};
struct GetNextRunAt {
  ItemId item_id;
  async::OneShotSender<std::optional<DateTime>> reply;
};
struct UnscheduleItem {
  ItemId item_id;
};
struct SetItemConfigTree {
  ItemId item_id;
  ConfigTree config_tree;
};
struct SetItemInterval {
  ItemId item_id;
  uint32_t interval = 0;
};
struct ReduceItemInterval {
  ItemId item_id;
  uint32_t interval = 0;
};
struct ResetItemInterval {
  ItemId item_id;
};
struct AddConfig {
  int64_t group_id = 0;
  Object config;
};
struct RemoveConfig {
  int64_t group_id = 0;
};
struct UpdateItemSource {
  ItemId item_id;
  SourceType source_type;
  Object source_args;
};
struct GetStats {
  async::OneShotSender<SchedulerStats> reply;
};
struct DumpSchedule {
  std::filesystem::path path;
  async::OneShotSender<std::expected<void, IoError>> reply;
};
struct GetAddressRunningCount {
  Value address;
  async::OneShotSender<uint64_t> reply;
};
// The stop's last flush: forwards to the event channel every message
// already waiting in the scheduler's own channel (the events of runs that
// have ended, and what scripts emitted before the stop closed the room to
// them), then answers, so that the stop can cache every event then waiting.
// From then on the scheduler starts no run and forwards nothing: what runs
// still in progress emit later is dropped and counted (see
// BoundedEventSender::close).
struct FinalFlush {
  async::OneShotSender<bool> reply;
};

}  // namespace command

// The variant index is the command's index.
using SchedulerCommand =
    std::variant<command::ScheduleItem, command::TestSource, command::RunItem, command::GetLastRunAt,
                 command::GetNextRunAt, command::UnscheduleItem, command::SetItemConfigTree,
                 command::SetItemInterval, command::ReduceItemInterval, command::ResetItemInterval,
                 command::AddConfig, command::RemoveConfig, command::UpdateItemSource, command::GetStats,
                 command::DumpSchedule, command::GetAddressRunningCount, command::FinalFlush>;

// The sending end of the scheduler's command channel; copy it freely. No
// operation waits (except test_source) and none reports a failure.
class SchedulerHandle {
 public:
  // `kinds` makes the sources of test runs; without it every kind is refused.
  explicit SchedulerHandle(async::Sender<SchedulerCommand> tx, SourceFactoryPtr kinds = nullptr,
                           UnforwardedEvents unforwarded = nullptr)
      : tx_(std::move(tx)), kinds_(std::move(kinds)), unforwarded_(std::move(unforwarded)) {}

  // Puts the command on the channel. When the loop is gone, writes ERROR
  // "Error sending command: ..." (target scheduler) and drops the command.
  void send(SchedulerCommand command) const;

  // The events the runs emitted that the scheduler has not forwarded yet
  // (0 for a handle without a scheduler's count); any thread, without a
  // turn of the loop, so that a stop whose scheduler does not answer still
  // counts them.
  std::size_t unforwarded_events() const { return unforwarded_ ? unforwarded_->load() : 0; }

  void schedule_item(ItemId item_id, SourceType source_type, Object source_args, ConfigTree config_tree,
                     uint32_t interval) const;
  void update_item_source(ItemId item_id, SourceType source_type, Object source_args) const;
  void set_item_interval(ItemId item_id, uint32_t interval) const;
  void reduce_item_interval(ItemId item_id, uint32_t interval) const;
  void reset_item_interval(ItemId item_id) const;
  void unschedule_item(ItemId item_id) const;
  void add_config(int64_t group_id, Object variables) const;

  // Runs the source once outside the schedule, with a private emitter of item
  // None, and gives the events the run emitted in order (state messages left
  // out), or the failure to build the source. Lasts as long as the run.
  asio::awaitable<std::expected<std::vector<Event>, SourceCreateError>> test_source(
      SourceType source_type, Object source_args, Object settings, ConfigTree config_tree) const;

 private:
  async::Sender<SchedulerCommand> tx_;
  SourceFactoryPtr kinds_;
  UnforwardedEvents unforwarded_;
};

}  // namespace va
