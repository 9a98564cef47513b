// ClientContext: what the client connect loop shares with each of its
// sessions: the agent's uuid, the event cache's path, the scheduler's handle,
// the receiving end of the event channel and the `connected` flag. The loop
// owns it and lends it to one user at a time, so it needs no lock.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "agent/src/client/event_cache.hpp"
#include "collector/src/events/event.hpp"
#include "collector/src/scheduler/commands.hpp"
#include "core/src/async/channel.hpp"

namespace va::session {

using client::ClientError;
using client::ClientResult;

struct ClientContext {
  std::string uuid;
  std::filesystem::path cache_path;
  SchedulerHandle scheduler;
  async::Receiver<Event> events;
  bool connected = false;

  // Creates the cache folder (ignoring failures: they show up when an event
  // is cached) and points `cache_path` at "events.cache" inside it. Without
  // `cache_dir` the folder is the agent data directory's "cache".
  static ClientContext create(std::string uuid, SchedulerHandle scheduler, async::Receiver<Event> events,
                              std::optional<std::filesystem::path> cache_dir = std::nullopt);
};

// append_events for the caching steps a stop may cut: the packets are held
// by the stop (stop_bound) until the file holds them whole, each slice
// written is the stop's progress, so a cut counts those not cached. What the
// result did not write (discarded, lost, left out) the caller lets go with
// the records that count it (stop_settle).
client::CacheResult append_held(const std::filesystem::path& cache_path,
                                std::span<const wire::Packet> packets);

}  // namespace va::session
