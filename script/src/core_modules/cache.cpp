#include "script/src/core_modules/cache.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>
#include <vector>

#include "core/src/log/log.hpp"
#include "core/src/lua/state.hpp"
#include "core/src/lua/value_lua.hpp"
#include "script/src/core_modules/core_modules.hpp"

namespace va::script {

namespace cache {

bool Marker::send(const Value& value) {
  std::lock_guard lock(mutex_);
  if (receivers_ == 0 || closed_) return false;
  value_ = value;
  wakers_.wake_all();
  return true;
}

void Marker::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  wakers_.wake_all();
}

std::size_t Marker::receivers() const {
  std::lock_guard lock(mutex_);
  return receivers_;
}

asio::awaitable<Marker::Outcome> Marker::receive() {
  auto waker = std::make_shared<async::Waker>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    ++receivers_;
    wakers_.add(waker);
  }
  // Unsubscribes however the wait ends, a cancelled job included.
  struct Subscription {
    Marker& marker;
    const async::Waker* waker;
    ~Subscription() {
      std::lock_guard lock(marker.mutex_);
      --marker.receivers_;
      marker.wakers_.remove(waker);
    }
  } subscription{*this, waker.get()};
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // A value sent before the close still reaches its readers.
      if (value_) co_return Outcome{value_};
      if (closed_) co_return Outcome{};
    }
    co_await waker->wait();
  }
}

Cache::Lookup Cache::get(std::string_view key, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::monostate{};
  // A marker is waited on until it is replaced or purged, expired or not.
  if (it->second.marker) return it->second.marker;
  if (it->second.expires_at > now) return it->second.value;
  return std::monostate{};
}

void Cache::retire(const Entry& entry) {
  if (!entry.marker) return;
  entry.marker->key_ = nullptr;
  entry.marker->close();
}

void Cache::replace(std::string key, Entry entry) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    it = entries_.emplace(std::move(key), std::move(entry)).first;
  } else {
    retire(it->second);
    it->second = std::move(entry);
  }
  if (it->second.marker) it->second.marker->key_ = &it->first;
}

void Cache::put(std::string key, Value value, Clock::time_point expires_at, KeptCharge charge) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end() && it->second.marker) {
    it->second.marker->send(value);
  }
  replace(std::move(key), Entry{nullptr, std::move(value), expires_at, std::move(charge)});
}

std::shared_ptr<Marker> Cache::mark_pending(std::string key, Clock::time_point expires_at,
                                            KeptCharge charge) {
  auto marker = std::make_shared<Marker>();
  std::lock_guard lock(mutex_);
  replace(std::move(key), Entry{marker, Value(), expires_at, std::move(charge)});
  return marker;
}

void Cache::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  retire(it->second);
  entries_.erase(it);
}

void Cache::release(const Marker& marker) {
  std::lock_guard lock(mutex_);
  if (marker.key_ == nullptr) return;  // replaced, removed or purged since
  auto it = entries_.find(*marker.key_);
  retire(it->second);
  entries_.erase(it);
}

std::size_t Cache::purge(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return std::erase_if(entries_, [now](const auto& item) {
    if (item.second.expires_at > now) return false;
    retire(item.second);
    return true;
  });
}

std::size_t Cache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

Clock::time_point expiry_after(Clock::time_point now, uint64_t ttl_seconds) {
  using std::chrono::seconds;
  const auto room = std::chrono::duration_cast<seconds>(Clock::time_point::max() - now).count();
  if (ttl_seconds >= static_cast<uint64_t>(room)) return Clock::time_point::max();
  return now + seconds(static_cast<seconds::rep>(ttl_seconds));
}

namespace {

asio::awaitable<void> purge_loop(std::shared_ptr<Cache> cache) {
  log::info("lua", "Spawning cache purge loop");
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kPurgePeriod);
    co_await timer.async_wait(asio::use_awaitable);
    cache->purge(Clock::now());
  }
}

}  // namespace

namespace {

// The shared cache's slot: never destroyed, emptied by `release_cache`.
struct SharedCache {
  std::mutex mutex;
  std::shared_ptr<Cache> cache;
};

SharedCache& shared_cache() {
  static auto* slot = new SharedCache();
  return *slot;
}

}  // namespace

std::shared_ptr<Cache> init_cache(const asio::any_io_executor& executor) {
  auto& slot = shared_cache();
  std::lock_guard lock(slot.mutex);
  if (!slot.cache) {
    slot.cache = std::make_shared<Cache>();
    asio::co_spawn(executor, purge_loop(slot.cache), asio::detached);
  }
  return slot.cache;
}

void release_cache() {
  std::shared_ptr<Cache> cache;
  {
    auto& slot = shared_cache();
    std::lock_guard lock(slot.mutex);
    cache = std::move(slot.cache);
  }
}

}  // namespace cache

namespace {

constexpr const char* kNamedValue = "cache";
constexpr const char* kType = "va.Cache";
// The markers this job set; released when its state closes.
constexpr const char* kMarkersValue = "cache.markers";
constexpr const char* kMarkersType = "va.CacheMarkers";

struct CacheHandle {
  std::shared_ptr<cache::Cache> cache;
};

// Readers of a marker must not wait for a job that will never put the
// value: when the job that set a marker ends, its markers that still stand
// are removed, and their readers fail at once. The list holds no key: a
// marker that stands knows its entry's.
struct JobMarkers {
  std::shared_ptr<cache::Cache> cache;
  std::vector<std::weak_ptr<cache::Marker>> markers;
  JobMarkers() = default;
  JobMarkers(const JobMarkers&) = delete;
  JobMarkers& operator=(const JobMarkers&) = delete;
  ~JobMarkers() {
    if (!cache) return;
    for (const auto& weak : markers) {
      if (auto marker = weak.lock()) cache->release(*marker);
    }
  }
};

std::shared_ptr<cache::Cache> cache_of(Args& a) {
  lua_State* L = a.state();
  push_named_value(L, kNamedValue);
  auto* handle = lua::test_userdata<CacheHandle>(L, -1, kType);
  if (handle == nullptr || !handle->cache) {
    const std::string got = lua_type_name(L, -1);
    lua_pop(L, 1);
    a.fail("error converting Lua " + got + " to userdata (expected the named value 'cache')");
  }
  auto shared = handle->cache;
  lua_pop(L, 1);
  return shared;
}

// The job's list of markers, made on its first marker. Raises.
JobMarkers& job_markers(Args& a, const std::shared_ptr<cache::Cache>& cache) {
  lua_State* L = a.state();
  push_named_value(L, kMarkersValue);
  auto* markers = lua::test_userdata<JobMarkers>(L, -1, kMarkersType);
  lua_pop(L, 1);
  if (markers == nullptr) {
    // The state owns the list; closing it releases the markers.
    markers = lua::push_userdata<JobMarkers>(L, kMarkersType);
    markers->cache = cache;
    set_named_value(L, kMarkersValue);
  }
  return *markers;
}

Operation wait_for(std::shared_ptr<cache::Marker> marker) {
  auto outcome = co_await marker->receive();
  if (!outcome.value) {
    co_return Completion([](lua_State* L) -> int { raise_host_error(L, "channel closed", "cache.get"); });
  }
  co_return Completion([value = std::move(*outcome.value)](lua_State* L) -> int {
    lua::push_value(L, value);
    return 1;
  });
}

Step get(Args& a) {
  const std::string_view key = a.text_view(1);
  auto found = cache_of(a)->get(key, cache::Clock::now());
  if (auto* marker = std::get_if<std::shared_ptr<cache::Marker>>(&found)) return wait_for(std::move(*marker));
  if (auto* value = std::get_if<Value>(&found)) {
    return Completion([value = std::move(*value)](lua_State* L) -> int {
      lua::push_value(L, value);
      return 1;
    });
  }
  return Completion([](lua_State* L) -> int {
    lua_pushnil(L);
    return 1;
  });
}

int put(Args& a) {
  lua_State* L = a.state();
  const std::string_view key = a.text_view(1);
  // The key and the entry are counted before the key is copied.
  KeptCharge charge;
  charge.add_or_raise(L, kKeptEntryBytes + key.size());
  lua::CountedValue value = a.counted_value(2);
  charge.take_over(L, value);
  const uint64_t ttl = a.integer(3);
  auto cache = cache_of(a);
  cache->put(std::string(key), std::move(value.value), cache::expiry_after(cache::Clock::now(), ttl),
             std::move(charge));
  return 0;
}

int remove(Args& a) {
  const std::string_view key = a.text_view(1);
  cache_of(a)->remove(key);
  return 0;
}

int mark_pending(Args& a) {
  lua_State* L = a.state();
  const std::string_view key = a.text_view(1);
  auto cache = cache_of(a);
  KeptCharge charge;
  charge.add_or_raise(L, kKeptEntryBytes + cache::kMarkerBytes + key.size());
  // The list first: a marker is in the map only once its job will release it.
  JobMarkers& markers = job_markers(a, cache);
  // Room for the marker's slot before the marker is in the map, so that a
  // marker in the map is always one the job releases. Markers replaced
  // since are skipped on release: a full list drops them first, and grows
  // only when that leaves it more than half full, so that a job marking
  // many keys neither grows the list without end nor reads it at every mark.
  auto& list = markers.markers;
  if (list.size() == list.capacity()) {
    std::erase_if(list, [](const auto& m) { return m.expired(); });
    if (list.size() * 2 >= list.capacity()) list.reserve(std::max<std::size_t>(8, 2 * list.capacity()));
  }
  auto marker =
      cache->mark_pending(std::string(key), cache::Clock::now() + cache::kPendingLifetime, std::move(charge));
  list.push_back(marker);
  return 0;
}

void setup(lua_State* L) {
  lua::push_userdata<CacheHandle>(L, kType, CacheHandle{cache::init_cache(job_of(L).executor)});
  set_named_value(L, kNamedValue);
}

}  // namespace

void add_cache_module(ApiBuilder& api) {
  api.setup(&setup);
  api.module("cache")
      .stepping("get", &get)
      .direct("put", &put)
      .direct("delete", &remove)
      .direct("mark_pending", &mark_pending);
}

}  // namespace va::script
