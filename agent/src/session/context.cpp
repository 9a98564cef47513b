#include "agent/src/session/context.hpp"

#include "agent/src/session/stop_bound.hpp"

namespace va::session {

ClientContext ClientContext::create(std::string uuid, SchedulerHandle scheduler,
                                    async::Receiver<Event> events,
                                    std::optional<std::filesystem::path> cache_dir) {
  auto path = client::prepare_cache_path(cache_dir ? *cache_dir : client::default_cache_dir());
  return ClientContext{std::move(uuid),
                       std::move(path),
                       std::move(scheduler),
                       HeldEvents(std::move(events)),
                       false,
                       std::make_shared<CacheIo>()};
}

std::optional<HeldEvents::select_result> HeldEvents::poll() {
  // Held before the channel lets go of it (the watch reads the channel
  // first): for a moment counted twice, never missed.
  stop_holds(1);
  auto got = events_.poll();
  if (!got || !*got) stop_released(1);
  return got;
}

std::optional<Event> HeldEvents::try_take() {
  auto got = poll();
  if (!got || !*got) return std::nullopt;
  return std::move(**got);
}

client::CacheResult append_held(const std::filesystem::path& cache_path,
                                std::span<const wire::Packet> packets) {
  return client::append_events(cache_path, packets, [](std::size_t whole) { stop_cached(whole); });
}

asio::awaitable<client::CacheResult> append_held_off(ClientContext& context,
                                                     std::vector<wire::Packet>& batch) {
  struct Job {
    std::filesystem::path path;
    std::vector<wire::Packet> packets;
    std::size_t whole = 0;  // records the file holds whole so far
  };
  auto job = std::make_shared<Job>(Job{context.cache_path, std::move(batch)});
  const auto write = [job] {
    return client::append_events(job->path, job->packets, [&whole = job->whole](std::size_t more) {
      whole += more;
      stop_cached(more);
    });
  };
  // A write that throws (no memory for its lines, say) fails as one the
  // file refused: those the file holds whole count as written (and were let
  // go as they landed), the rest as lost.
  const auto failed = [job](std::string_view what) -> client::CacheResult {
    return std::unexpected(client::CacheFailure{ClientError::cache(std::string(what)),
                                                client::CacheCounts{job->whole, 0},
                                                job->packets.size() - job->whole});
  };
  auto cached = co_await context.cache_io->run(write, failed);
  batch = std::move(job->packets);
  co_return cached;
}

}  // namespace va::session
