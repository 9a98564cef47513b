// ClientContext: what the client connect loop shares with each of its
// sessions: the agent's uuid, the event cache's path and the thread of its
// file work, the scheduler's handle, the receiving end of the event channel
// and the `connected` flag. The loop
// owns it and lends it to one user at a time, so it needs no lock (the
// stop's watch reads only counts that are safe from any thread).
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/src/client/event_cache.hpp"
#include "agent/src/session/cache_io.hpp"
#include "collector/src/events/event.hpp"
#include "collector/src/scheduler/commands.hpp"
#include "core/src/async/channel.hpp"

namespace va::session {

using client::ClientError;
using client::ClientResult;

// The receiving end of the event channel as the session and the loop take
// from it (a select input, and try_take): each event is held by the stop's
// ledger (stop_holds) just before it leaves the channel, so that a cut
// counts it wherever it is, in the channel or in hand. Who takes an event
// owns its hold, and lets it go when the event is durable or counted
// elsewhere: acknowledged by the server (the unacknowledged packets), cached
// whole (stop_cached), or counted in a step's records (stop_settle).
class HeldEvents {
 public:
  using select_result = std::optional<Event>;

  explicit HeldEvents(async::Receiver<Event> events) : events_(std::move(events)) {}

  std::optional<select_result> poll();
  void add_waker(std::shared_ptr<async::Waker> waker) { events_.add_waker(std::move(waker)); }
  void remove_waker(const async::Waker* waker) { events_.remove_waker(waker); }
  std::optional<async::Deadline> wake_deadline() const { return std::nullopt; }

  // The next waiting event, held; nothing when none waits.
  std::optional<Event> try_take();
  // Events waiting in the channel; any thread.
  std::size_t len() const { return events_.len(); }

 private:
  async::Receiver<Event> events_;
};

struct ClientContext {
  std::string uuid;
  std::filesystem::path cache_path;
  SchedulerHandle scheduler;
  HeldEvents events;
  bool connected = false;
  // Where the cache's file is read and written while items run.
  std::shared_ptr<CacheIo> cache_io;

  // Creates the cache folder (ignoring failures: they show up when an event
  // is cached) and points `cache_path` at "events.cache" inside it. Without
  // `cache_dir` the folder is the agent data directory's "cache".
  static ClientContext create(std::string uuid, SchedulerHandle scheduler, async::Receiver<Event> events,
                              std::optional<std::filesystem::path> cache_dir = std::nullopt);
};

// append_events for the caching steps a stop may cut, of packets the caller
// holds (stop_holds): each is let go as the file holds it whole, each slice
// written is the stop's progress, so a cut counts those not cached. What the
// result did not write (discarded, lost, left out) the caller lets go with
// the records that count it (stop_settle).
client::CacheResult append_held(const std::filesystem::path& cache_path,
                                std::span<const wire::Packet> packets);

// append_held on the cache's thread (CacheIo), for the steps that run while
// items run: the runtime's thread goes on while the disk takes (or holds)
// the write. `batch` goes there with the write and comes back as it was, so
// that its charges come back on the caller's side; its events stay held
// (counted by a cut) until the file has them whole.
asio::awaitable<client::CacheResult> append_held_off(ClientContext& context,
                                                     std::vector<wire::Packet>& batch);

}  // namespace va::session
