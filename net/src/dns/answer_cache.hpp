// The resolver's answer cache: at most 32 answers (name and type), each kept
// no longer than the smallest TTL of its records, the least recently used
// out first. A TTL of 0 is not kept. Thread-safe.
#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace va::net::dns {

class AnswerCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kCapacity = 32;

  explicit AnswerCache(std::size_t capacity = kCapacity);
  ~AnswerCache();
  AnswerCache(const AnswerCache&) = delete;
  AnswerCache& operator=(const AnswerCache&) = delete;

  // The addresses kept for `name` (an absolute name, any case) and `type`,
  // while fresh at `now`; a hit makes the entry the most recently used.
  std::optional<std::vector<asio::ip::address>> find(std::string_view name, uint16_t type,
                                                     Clock::time_point now);
  // Keeps `addresses` (not empty) for `ttl_seconds` from `now`.
  void store(std::string_view name, uint16_t type, std::vector<asio::ip::address> addresses,
             uint32_t ttl_seconds, Clock::time_point now);
  // Everything out (the configuration changed).
  void clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace va::net::dns
