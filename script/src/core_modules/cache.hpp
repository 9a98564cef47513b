// The shared script cache behind the `cache` table: one process-wide map
// from text keys to entries with an expiry time. An entry holds either a
// value or a pending marker: readers of a marked key wait until the value
// is put, and fail with "channel closed" when the marker is replaced,
// deleted, purged, or released because the job that set it ended. A purge
// task on the script thread removes expired entries once a minute. What an
// entry holds counts against the budget of all jobs while it is kept (its
// KeptCharge), a marker's key and the marker itself included.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/src/async/waker.hpp"
#include "core/src/value/value.hpp"
#include "script/src/api/host.hpp"

namespace va::script::cache {

using Clock = std::chrono::system_clock;

inline constexpr auto kPendingLifetime = std::chrono::seconds(300);
inline constexpr auto kPurgePeriod = std::chrono::seconds(60);

// The one-value channel of a pending marker: it carries at most the value
// put while readers wait, and closes when the marker leaves the map.
class Marker {
 public:
  // Delivers `value` to the subscribed readers; false when there are none.
  bool send(const Value& value);
  void close();
  // What a subscribed reader waits for.
  struct Outcome {
    std::optional<Value> value;  // nullopt: closed without a value
  };
  // Waits as one subscribed reader; cancellable.
  asio::awaitable<Outcome> receive();
  std::size_t receivers() const;

 private:
  friend class Cache;
  // The key of the entry that holds the marker, in the map's own node, while
  // the entry is in the map; set and read under the cache's lock. The job
  // that set the marker finds its entry through it, so the key is held once.
  const std::string* key_ = nullptr;

  mutable std::mutex mutex_;
  std::optional<Value> value_;
  bool closed_ = false;
  std::size_t receivers_ = 0;
  async::WakerList wakers_;
};

// What a pending marker takes beside its entry (kKeptEntryBytes) and its
// key: the marker and its shared count in one block, with the allocator's
// header, and its slot in the list of the job that set it.
inline constexpr std::size_t kMarkerBytes =
    sizeof(Marker) + 2 * sizeof(void*) + 16 + sizeof(std::weak_ptr<Marker>);

class Cache {
 public:
  // What a read finds: nothing (absent or expired), a value, or a marker to
  // wait on.
  using Lookup = std::variant<std::monostate, Value, std::shared_ptr<Marker>>;

  Lookup get(std::string_view key, Clock::time_point now) const;
  // Stores the value until `expires_at`; readers waiting on a marker of the
  // key receive it first. The charge goes with the entry (replaced, removed
  // or purged once expired).
  void put(std::string key, Value value, Clock::time_point expires_at, KeptCharge charge = {});
  // Replaces whatever the key holds with a new marker, which keeps the
  // charge while it stands.
  std::shared_ptr<Marker> mark_pending(std::string key, Clock::time_point expires_at, KeptCharge charge = {});
  void remove(std::string_view key);
  // Removes the entry of this marker while it still stands.
  void release(const Marker& marker);
  // Removes every entry whose expiry is not later than `now`; gives how many.
  std::size_t purge(Clock::time_point now);
  std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<Marker> marker;  // set: pending
    Value value;
    Clock::time_point expires_at;
    KeptCharge charge;
  };
  // The node (link, key, entry, cached hash) and two bucket slots, within
  // what each entry is charged.
  static_assert(sizeof(void*) + sizeof(std::string) + sizeof(Entry) + sizeof(std::size_t) +
                    2 * sizeof(void*) <=
                kKeptEntryBytes);
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void replace(std::string key, Entry entry);
  // The entry leaves the map (or its place): its marker's readers fail.
  static void retire(const Entry& entry);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
};

// now + ttl seconds, the latest representable instant where that overflows.
Clock::time_point expiry_after(Clock::time_point now, uint64_t ttl_seconds);

// The process-wide cache; the first call creates it and starts its purge
// task on `executor`.
std::shared_ptr<Cache> init_cache(const asio::any_io_executor& executor);
// Drops the process-wide cache (the script thread, once its event loop and
// with it the purge task are gone); the next `init_cache` makes a new one.
void release_cache();

}  // namespace va::script::cache
