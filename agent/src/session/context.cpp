#include "agent/src/session/context.hpp"

namespace va::session {

ClientContext ClientContext::create(std::string uuid, SchedulerHandle scheduler,
                                    async::Receiver<Event> events,
                                    std::optional<std::filesystem::path> cache_dir) {
  auto path = client::prepare_cache_path(cache_dir ? *cache_dir : client::default_cache_dir());
  return ClientContext{std::move(uuid), std::move(path), std::move(scheduler), std::move(events), false};
}

}  // namespace va::session
