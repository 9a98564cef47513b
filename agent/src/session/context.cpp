#include "agent/src/session/context.hpp"

#include "agent/src/session/stop_bound.hpp"

namespace va::session {

ClientContext ClientContext::create(std::string uuid, SchedulerHandle scheduler,
                                    async::Receiver<Event> events,
                                    std::optional<std::filesystem::path> cache_dir) {
  auto path = client::prepare_cache_path(cache_dir ? *cache_dir : client::default_cache_dir());
  return ClientContext{std::move(uuid), std::move(path), std::move(scheduler), std::move(events), false};
}

client::CacheResult append_held(const std::filesystem::path& cache_path,
                                std::span<const wire::Packet> packets) {
  stop_holds(packets.size());
  return client::append_events(cache_path, packets, [](std::size_t whole) { stop_cached(whole); });
}

}  // namespace va::session
