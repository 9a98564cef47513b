#include "agent/src/session/client_loop.hpp"

#include <asio/this_coro.hpp>

#include "agent/src/logging/cleanup.hpp"
#include "agent/src/session/stop_bound.hpp"
#include "agent/src/session/version.hpp"
#include "collector/src/agent_info/agent_info.hpp"
#include "collector/src/events/queued_events.hpp"
#include "collector/src/scheduler/scheduler.hpp"
#include "core/src/async/interval.hpp"
#include "core/src/async/oneshot.hpp"
#include "core/src/async/runtime.hpp"
#include "core/src/async/select.hpp"
#include "core/src/log/log.hpp"

namespace va::session {
namespace {

constexpr std::string_view T = kClientTarget;
constexpr uint64_t kMaxRunning = 1000;
constexpr uint64_t kTickMs = 1000;
constexpr auto kSlice = std::chrono::milliseconds(100);
// How long a stop waits for the scheduler to forward what its ended runs
// emitted: it answers at its next turn, within milliseconds when healthy.
constexpr auto kFlushBound = std::chrono::milliseconds(300);
// The stop's drain caches this many events at a time, so that their charges
// come back as it goes.
constexpr std::size_t kDrainBatch = 512;

asio::awaitable<void> session_task(transport::Endpoint endpoint, transport::NodeId server,
                                   ClientContext& context, async::ShutdownReceiver shutdown,
                                   std::shared_ptr<SessionControl> control, SessionOptions options,
                                   async::OneShotSender<ClientResult> done) {
  auto result = co_await run_session(std::move(endpoint), server, context, std::move(shutdown),
                                     std::move(control), std::move(options));
  (void)std::move(done).send(std::move(result));
}

enum class WaitEnd { Elapsed, Abandoned, ShutDown };

// The pause before a reconnection: events that arrive meanwhile go to the
// cache in arrival order, each with those already waiting behind it (up to
// a batch: one open and one write), and give back their charges once
// written there. What the pause cached, discarded at the cache's cap or
// failed to cache is logged in counts, at most once a second and at its
// end: an outage under a fast emitter must not fill the disk with records.
// Time is checked between slices.
// The pause ends early when the loop is abandoned or the shutdown is set, so
// that a stop never waits out a whole pause (or the next attempt after it).
asio::awaitable<WaitEnd> reconnect_wait(ClientContext& context, std::chrono::steady_clock::duration delay,
                                        async::WatchReceiver<bool>& abandon,
                                        async::ShutdownReceiver shutdown) {
  const auto start = std::chrono::steady_clock::now();
  client::CacheRecords records(context.cache_path, "during reconnection");
  // Held, not written, and counted by `records` once they are logged: a
  // stop cut before that counts them itself.
  std::size_t unsettled = 0;
  std::vector<wire::Packet> batch;
  WaitEnd end = WaitEnd::Elapsed;
  while (std::chrono::steady_clock::now() - start < delay) {
    async::IntervalTimer slice(kSlice, async::Clock::now() + kSlice);
    auto got = co_await async::select(context.events, slice, abandon, shutdown);
    if (got.index() == 2) {
      end = WaitEnd::Abandoned;
      break;
    }
    if (got.index() == 3) {
      end = WaitEnd::ShutDown;
      break;
    }
    if (got.index() == 0) {
      auto event = std::move(std::get<0>(got));
      if (!event) break;  // the scheduler is gone
      batch.push_back(wire::Packet{std::nullopt, wire::msg::Event{std::move(*event)}});
      while (batch.size() < kDrainBatch) {
        auto more = context.events.try_take();
        if (!more) break;
        batch.push_back(wire::Packet{std::nullopt, wire::msg::Event{std::move(*more)}});
      }
      // On the cache's thread: a disk that holds the write holds this pause
      // (and the loop), not the runtime's thread.
      auto cached = co_await append_held_off(context, batch);
      unsettled += batch.size() - (cached ? cached->written : cached.error().counts.written);
      records.add(cached);
      batch.clear();  // their charges come back here
    }
    if (records.due()) {
      stop_settle(unsettled, [&] { records.log_if_due(); });
      unsettled = 0;
    }
  }
  stop_settle(unsettled, [&] { records.log(); });
  co_return end;
}

// The stop's last step, after the session has cached what it wrote and was
// not acknowledged: every event the scheduler has completed goes to the
// cache behind those, in the order made, and gives back its charge. First
// the room closes to the scripts' events (an emit from now on ends its job
// instead of succeeding), then the scheduler forwards what it holds, every
// script event a script saw accepted among it, and stops: it starts no run
// and forwards nothing more, and what a run in progress emits later is lost.
// A scheduler slow to answer (a busy machine) is waited for while what it
// forwards meanwhile goes to the cache, until it answers or sends nothing
// for kStopBound. Every event taken is held by the stop until cached (see
// stop_bound.hpp): a cut counts those not cached, those still waiting too.
asio::awaitable<void> cache_waiting_events(ClientContext& context) {
  queued_events().close();
  auto [flushed_tx, flushed_rx] = async::oneshot<bool>();
  context.scheduler.send(command::FinalFlush{std::move(flushed_tx)});
  // One count record for the whole drain (and one ERROR with the count of
  // those lost, should the cache refuse them): a full room is a hundred
  // batches.
  // After a failure the rest are not tried, only counted.
  client::CacheRecords records(context.cache_path, "waiting to be sent");
  std::size_t unsettled = 0;  // held, not written, and counted by `records`
  std::vector<wire::Packet> batch;
  std::optional<ClientError> failed;
  auto cache_batch = [&] {
    if (batch.empty()) return;
    client::CacheResult cached = [&]() -> client::CacheResult {
      if (!failed) return append_held(context.cache_path, batch);
      return std::unexpected(client::CacheFailure{*failed, {}, batch.size()});
    }();
    if (!cached) failed = cached.error().error;
    unsettled += batch.size() - (cached ? cached->written : cached.error().counts.written);
    records.add(cached);
    batch.clear();  // their charges come back here
  };
  auto take = [&](Event event) {
    batch.push_back(wire::Packet{std::nullopt, wire::msg::Event{std::move(event)}});
    if (batch.size() >= kDrainBatch) cache_batch();
  };
  // Those waiting now.
  auto drain = [&](std::size_t waiting) {
    for (std::size_t n = waiting; n > 0; --n) {
      auto event = context.events.try_take();
      if (!event) break;
      take(std::move(*event));
    }
    cache_batch();
  };

  async::IntervalTimer bound(kFlushBound, async::Clock::now() + kFlushBound);
  const bool answered = (co_await async::select(flushed_rx, bound)).index() == 0;
  // Once the scheduler has answered, no more come.
  const std::size_t waiting = context.events.len();
  if (waiting) log::info(T, "Caching {} events waiting to be sent", waiting);
  drain(waiting);
  if (!answered) {
    log::warn(
        T, "The scheduler did not forward its waiting events within {} ms; what it forwards later is cached",
        std::chrono::duration_cast<std::chrono::milliseconds>(kFlushBound).count());
    std::size_t late = 0;
    for (;;) {
      async::IntervalTimer quiet(kStopBound, async::Clock::now() + kStopBound);
      auto got = co_await async::select(flushed_rx, context.events, quiet);
      if (got.index() == 1) {
        auto event = std::move(std::get<1>(got));
        if (!event) break;  // the scheduler is gone
        take(std::move(*event));
        const std::size_t more = context.events.len();
        late += 1 + more;
        drain(more);
        continue;
      }
      const std::size_t rest = context.events.len();
      late += rest;
      drain(rest);
      if (got.index() == 2) {
        log::warn(T,
                  "The scheduler did not answer the stop within {} ms more; what it forwards later is lost",
                  kStopBound.count());
      }
      break;
    }
    if (late) log::info(T, "The scheduler forwarded {} more events, cached with those waiting", late);
  }
  stop_settle(unsettled, [&] { records.log(); });
}

}  // namespace

ClientControl::ClientControl() : tx_(async::watch(false).first), rx_(tx_.subscribe()) {}

void ClientControl::abandon() {
  std::shared_ptr<SessionControl> session;
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    session = session_;
  }
  tx_.send(true);
  if (session) session->abandon();
}

void ClientControl::set_session(std::shared_ptr<SessionControl> session) {
  bool abandoned;
  {
    std::lock_guard lock(mutex_);
    session_ = session;
    abandoned = abandoned_;
  }
  if (abandoned && session) session->abandon();
}

asio::awaitable<void> run_client(transport::Endpoint endpoint, transport::NodeId server, std::string uuid,
                                 async::ShutdownReceiver shutdown, ClientOptions options,
                                 std::shared_ptr<ClientControl> control) {
  if (!control) control = std::make_shared<ClientControl>();
  auto abandon = control->watcher();
  auto ex = co_await asio::this_coro::executor;

  queued_events().open();  // closed by the stop of an earlier loop of this process
  auto [events_tx, events_rx] = async::channel<Event>();
  SchedulerHandle scheduler =
      Scheduler::create(std::move(events_tx), kMaxRunning, kTickMs, std::nullopt, options.kinds).start(ex);
  if (options.on_scheduler) options.on_scheduler(scheduler);
  ClientContext context = ClientContext::create(uuid, scheduler, std::move(events_rx), options.cache_dir);
  // Should the stop be cut, the events still waiting count as not cached:
  // the scheduler's first, then the channel's (an event moves from the one
  // to the other, and each counts it until the next has it).
  StopWaitingCount waiting_count([&context] {
    const std::size_t unforwarded = context.scheduler.unforwarded_events();
    return unforwarded + context.events.len();
  });
  if (options.log_cleanup) async::spawn(ex, agent::logging::log_cleanup_task());
  agent_info()->set(AgentInfo{uuid, std::string(AGENT_VERSION)});

  bool abandoned = false;  // from outside: the loop's own records are left out
  for (;;) {
    auto watch = shutdown;  // a copy: starts from what `shutdown` has seen
    auto session_control = std::make_shared<SessionControl>();
    control->set_session(session_control);
    auto [done_tx, done_rx] = async::oneshot<ClientResult>();
    async::spawn(ex, session_task(endpoint, server, context, shutdown, session_control, options.session,
                                  std::move(done_tx)));

    auto outcome = co_await async::select(done_rx, watch, abandon);
    if (outcome.index() != 0) {
      // The session is dropped: it ends at its next wait, and the context it
      // borrows must outlive it.
      session_control->abandon();
      co_await done_rx.recv();
      control->set_session(nullptr);
      if (outcome.index() == 2) {
        abandoned = true;
        break;
      }
      log::info(T, "Termination signal received");
      break;
    }
    control->set_session(nullptr);
    auto result = std::move(std::get<0>(outcome));
    if (!result) {
      // The session task cannot end without answering; count it as closed.
      result = std::unexpected(ClientError::connection_closed());
    }
    if (*result) break;
    log::error(T, "Client error: {}", result->error().display());
    // The select serves ready branches in random order: a session that failed
    // as the shutdown came may have won over it, and must not lead to a pause.
    const WaitEnd waited = shutdown.value()
                               ? WaitEnd::ShutDown
                               : co_await reconnect_wait(context, options.reconnect_delay, abandon, shutdown);
    if (waited == WaitEnd::Abandoned) {
      abandoned = true;
      break;
    }
    if (waited == WaitEnd::ShutDown) {
      log::info(T, "Termination signal received");
      break;
    }
    log::info(T, "Reconnecting...");
    log::info(T, "Connection terminated");
  }
  co_await cache_waiting_events(context);
  if (!abandoned) log::info(T, "Client connect loop terminated");
}

}  // namespace va::session
