// What the session does with each message from the server, and the
// test-source task.
#include <fmt/format.h>

#include <asio/this_coro.hpp>
#include "agent/src/session/session.hpp"
#include "agent/src/session/version.hpp"
#include "protocol/src/wire/debug.hpp"

#include "core/src/async/oneshot.hpp"
#include "core/src/async/runtime.hpp"
#include "core/src/async/select.hpp"
#include "core/src/log/log.hpp"

namespace va::session {
namespace {

// Short name for the log target used by every log call in this file.
constexpr std::string_view T = kClientTarget;

// Formats ids as one bracketed list: for example, {3, 7} gives "[3, 7]".
std::string debug_ids(const std::vector<int64_t>& ids) {
  return fmt::format("[{}]", fmt::join(ids, ", "));
}

// A reply that cannot be queued is logged with the prefix and then dropped, not retried; the
// caller carries on either way.
void push_reply(const ReplySender& replies, wire::Packet packet, std::string_view failure_prefix) {
  if (auto pushed = replies.send(std::move(packet)); !pushed) {
    log::error(T, "{}{}", failure_prefix, pushed.error().display());
  }
}

// Selects which scheduler query answer_run_at sends and which failure prefix it logs.
enum class RunAtKind { Last, Next };

// Asks the scheduler, through a oneshot, for an item's last or next run time and answers request
// reply_id. When abandon is given, the wait races the abandon watch.
asio::awaitable<void> answer_run_at(RunAtKind kind, ItemId id, uint64_t reply_id, ClientContext& context,
                                    const ReplySender& replies, async::WatchReceiver<bool>* abandon) {
  auto [tx, rx] = async::oneshot<std::optional<DateTime>>();
  if (kind == RunAtKind::Last) {
    context.scheduler.send(command::GetLastRunAt{id, std::move(tx)});
  } else {
    context.scheduler.send(command::GetNextRunAt{id, std::move(tx)});
  }
  // The outer layer is empty when the oneshot yields no value, and the inner layer is empty when
  // the scheduler knows no time.
  std::optional<std::optional<DateTime>> answer;
  if (abandon) {
    auto got = co_await async::select(rx, *abandon);
    // Index 1 means the abandon watch fired first: the coroutine returns without sending any
    // reply.
    if (got.index() == 1) co_return;  // the session is being dropped
    answer = std::move(std::get<0>(got));
  } else {
    answer = co_await rx.recv();
  }
  // Error "Not found" stays the reply unless both layers hold a time.
  wire::Packet reply{reply_id, wire::msg::Error{"Not found"}};
  if (answer && *answer) reply.payload = wire::msg::DateTime{**answer};
  push_reply(replies, std::move(reply),
             kind == RunAtKind::Last ? "Failed to send last run at result: "
                                     : "Failed to send next run at result: ");
}

}  // namespace

// Routes one server packet by its payload alternative. Most scheduler commands are sent without
// waiting. Run-at queries suspend the caller until they are answered or abandoned, and TestSource
// runs as its own task so that a slow test does not hold up later messages.
asio::awaitable<void> handle_message(wire::Packet packet, ClientContext& context, const ReplySender& replies,
                                     async::WatchReceiver<bool>* abandon) {
  // A request without an id is answered with id 0.
  const uint64_t reply_id = packet.id.value_or(0);
  auto& message = packet.payload;
  if (auto* m = std::get_if<wire::msg::ScheduleItem>(&message)) {
    // Source arguments and configs are logged only through masked_debug.
    log::info(
        T,
        "Scheduling item; id: {}, source_type: {}, source_args: {}, config_tree: {}, run_interval_secs: {}",
        m->id.debug(), source_type_name(m->source_type), wire::masked_debug(m->source_args),
        debug_ids(m->config_tree), m->run_interval_secs);
    context.scheduler.schedule_item(m->id, m->source_type, std::move(m->source_args),
                                    std::move(m->config_tree), m->run_interval_secs);
  } else if (auto* m = std::get_if<wire::msg::TestSource>(&message)) {
    log::info(T, "Testing source; {} {}", source_type_name(m->source_type),
              wire::masked_debug(m->source_args));
    auto ex = co_await asio::this_coro::executor;
    // The coroutine's by-value parameters take their own scheduler handle, reply sender and
    // request id, so the task may outlive this call and the context it borrowed from.
    async::spawn(ex, test_source_task(packet.id, m->source_type, std::move(m->source_args), std::move(m->map),
                                      std::move(m->config_tree), context.scheduler, replies));
  } else if (auto* m = std::get_if<wire::msg::UnscheduleItem>(&message)) {
    log::info(T, "Unscheduling item; id: {}", m->id.debug());
    context.scheduler.unschedule_item(m->id);
  } else if (auto* m = std::get_if<wire::msg::AddConfig>(&message)) {
    log::info(T, "Adding config; group_id: {}, config: {}", m->group_id, wire::masked_debug(m->config));
    context.scheduler.add_config(m->group_id, std::move(m->config));
  } else if (std::holds_alternative<wire::msg::Ping>(message)) {
    // Ping is answered at once with a Pong under the same id; the empty prefix leaves only the
    // send error's text in the log.
    push_reply(replies, wire::Packet{reply_id, wire::msg::Pong{}}, "");
  } else if (std::holds_alternative<wire::msg::Pong>(message)) {
    log::debug(T, "Received pong");
  } else if (auto* m = std::get_if<wire::msg::GetLastRunAt>(&message)) {
    log::info(T, "Getting last run at; id: {}", m->id.debug());
    // Awaited here, so this message's handling ends only once the scheduler answers or the session
    // is abandoned.
    co_await answer_run_at(RunAtKind::Last, m->id, reply_id, context, replies, abandon);
  } else if (auto* m = std::get_if<wire::msg::GetNextRunAt>(&message)) {
    log::info(T, "Getting next run at; id: {}", m->id.debug());
    co_await answer_run_at(RunAtKind::Next, m->id, reply_id, context, replies, abandon);
  } else if (auto* m = std::get_if<wire::msg::SetItemInterval>(&message)) {
    log::info(T, "Setting interval for item; id: {}, interval: {}", m->id.debug(), m->interval_secs);
    context.scheduler.set_item_interval(m->id, m->interval_secs);
  } else if (auto* m = std::get_if<wire::msg::UpdateItemSource>(&message)) {
    log::info(T, "Updating item source; id: {}, source: {}, args: {}", m->id.debug(),
              source_type_name(m->source_type), wire::masked_debug(m->source_args));
    context.scheduler.update_item_source(m->id, m->source_type, std::move(m->source_args));
  } else if (auto* m = std::get_if<wire::msg::ReduceItemInterval>(&message)) {
    log::info(T, "Reducing interval for item; id: {}, interval: {}", m->id.debug(), m->interval_secs);
    context.scheduler.reduce_item_interval(m->id, m->interval_secs);
  } else if (auto* m = std::get_if<wire::msg::ResetItemInterval>(&message)) {
    log::info(T, "Resetting interval for item; id: {}", m->id.debug());
    context.scheduler.reset_item_interval(m->id);
  } else {
    // AgentAnnounce, Event, Events, Error, Timeout, DateTime and Close only
    // ever travel from the agent, or mean nothing to it.
    log::error(T, "Received unexpected message: {}", wire::debug(message));
  }
}

// Runs one source trial through the scheduler and replies with either its events or its error
// text.
asio::awaitable<void> test_source_task(std::optional<uint64_t> request_id, SourceType source_type,
                                       Object source_args, Object map, ConfigTree config_tree,
                                       SchedulerHandle scheduler, ReplySender replies) {
  auto result = co_await scheduler.test_source(source_type, std::move(source_args), std::move(map),
                                               std::move(config_tree));
  // The placeholder Error is always replaced below by the events or by the failure's text.
  wire::Packet reply{request_id.value_or(0), wire::msg::Error{}};
  if (result) {
    reply.payload = wire::msg::Events{std::move(*result)};
  } else {
    reply.payload = wire::msg::Error{result.error().display()};
  }
  push_reply(replies, std::move(reply), "Failed to send test source result: ");
}

}  // namespace va::session
