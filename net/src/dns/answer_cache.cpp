/*
 * Keeps resolver answers keyed by record type and normalised name, and evicts the least recently
 * used entry when full. The list holds the entries with the most recently used first. The index
 * maps each key, as a view into an entry's own string, to its list node. Every find, store and
 * clear takes the one mutex. Impl::erase keeps the list and the index in step. An entry expires at
 * `now` plus its TTL: find drops a stale entry when it meets it, and store replaces any entry
 * under the same key.
 */
#include "net/src/dns/answer_cache.hpp"

#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace va::net::dns {

namespace {

// The key: the type's two bytes, then the name lower-cased without its
// final ".", so "Example.test." and "example.test" share an entry.
std::string key_of(std::string_view name, uint16_t type) {
  // Only one final "." is dropped, and "." alone is kept. For type 1, "Example.test." gives the
  // bytes 0x00 0x01 followed by "example.test".
  if (name.ends_with('.') && name.size() > 1) name.remove_suffix(1);
  std::string key;
  key.reserve(name.size() + 2);
  key += static_cast<char>(type >> 8);
  key += static_cast<char>(type & 0xFF);
  for (char c : name) key += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return key;
}

}  // namespace

struct AnswerCache::Impl {
  struct Entry {
    std::string key;
    std::vector<asio::ip::address> addresses;
    Clock::time_point expiry;
  };
  std::size_t capacity;
  std::mutex mutex;
  // Most recently used first.
  std::list<Entry> order;
  // Keys are views into Entry::key inside the list nodes, so an entry must leave the index no
  // later than its node leaves the list.
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index;

  // The index entry goes first because its key views the string in the node that order.erase
  // frees.
  void erase(std::list<Entry>::iterator it) {
    index.erase(it->key);
    order.erase(it);
  }
};

AnswerCache::AnswerCache(std::size_t capacity) : impl_(std::make_unique<Impl>()) {
  impl_->capacity = capacity;
}

AnswerCache::~AnswerCache() = default;

std::optional<std::vector<asio::ip::address>> AnswerCache::find(std::string_view name, uint16_t type,
                                                                Clock::time_point now) {
  const std::string key = key_of(name, type);
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->index.find(key);
  if (found == impl_->index.end()) return std::nullopt;
  auto it = found->second;
  if (now >= it->expiry) {
    impl_->erase(it);
    return std::nullopt;
  }
  // splice relinks the node without moving it, so `it` and the index's view of its key stay valid.
  impl_->order.splice(impl_->order.begin(), impl_->order, it);
  return it->addresses;
}

void AnswerCache::store(std::string_view name, uint16_t type, std::vector<asio::ip::address> addresses,
                        uint32_t ttl_seconds, Clock::time_point now) {
  // A zero TTL, an empty answer or a zero capacity keeps nothing.
  if (ttl_seconds == 0 || addresses.empty() || impl_->capacity == 0) return;
  std::string key = key_of(name, type);
  const auto expiry = now + std::chrono::seconds(ttl_seconds);
  std::lock_guard lock(impl_->mutex);
  // Dropping the old entry first keeps keys unique, so the emplace below always inserts. The loop
  // after it then frees room by evicting from the back, which holds the least recently used entry.
  if (auto found = impl_->index.find(key); found != impl_->index.end()) impl_->erase(found->second);
  while (impl_->order.size() >= impl_->capacity) impl_->erase(std::prev(impl_->order.end()));
  impl_->order.push_front(
      Impl::Entry{.key = std::move(key), .addresses = std::move(addresses), .expiry = expiry});
  // The index's key views the entry's own string, which a list node keeps
  // in place.
  impl_->index.emplace(impl_->order.front().key, impl_->order.begin());
}

void AnswerCache::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->index.clear();
  impl_->order.clear();
}

}  // namespace va::net::dns
