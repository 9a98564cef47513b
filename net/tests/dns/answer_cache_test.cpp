// The answer cache: kept no longer than the TTL, a TTL of 0 not kept, the
// least recently used out first, names in any case and with or without the
// final dot one entry, and lookups from several threads at once.
#include "net/src/dns/answer_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "net/src/dns/message.hpp"

namespace va::net::dns {
namespace {

using namespace std::chrono_literals;
using Clock = AnswerCache::Clock;

std::vector<asio::ip::address> one(const char* text) {
  return {asio::ip::make_address(text)};
}

TEST(AnswerCache, KeptForTheTtl) {
  AnswerCache cache;
  const auto t0 = Clock::time_point{} + 1000s;
  cache.store("Host.Test.", kTypeA, one("10.0.0.1"), 30, t0);
  cache.store("host.test", kTypeAaaa, one("::1"), 5, t0);
  cache.store("zero.test", kTypeA, one("10.0.0.2"), 0, t0);
  cache.store("empty.test", kTypeA, {}, 30, t0);

  EXPECT_EQ(cache.find("HOST.test", kTypeA, t0 + 29s), one("10.0.0.1"));
  EXPECT_EQ(cache.find("host.test.", kTypeAaaa, t0 + 4s), one("::1"));
  EXPECT_FALSE(cache.find("host.test", kTypeAaaa, t0 + 5s));  // expired at its TTL
  EXPECT_FALSE(cache.find("host.test", kTypeA, t0 + 30s));
  EXPECT_FALSE(cache.find("zero.test", kTypeA, t0));
  EXPECT_FALSE(cache.find("empty.test", kTypeA, t0));
  EXPECT_FALSE(cache.find("other.test", kTypeA, t0));

  // A new answer replaces the old; clear() empties the cache.
  cache.store("a.test", kTypeA, one("10.0.0.1"), 60, t0);
  cache.store("a.test", kTypeA, one("10.0.0.9"), 60, t0);
  EXPECT_EQ(cache.find("a.test", kTypeA, t0), one("10.0.0.9"));
  cache.clear();
  EXPECT_FALSE(cache.find("a.test", kTypeA, t0));
}

TEST(AnswerCache, LeastRecentlyUsedOut) {
  AnswerCache cache;
  const auto t0 = Clock::time_point{} + 1000s;
  for (std::size_t i = 0; i < AnswerCache::kCapacity; ++i) {
    cache.store("n" + std::to_string(i) + ".test", kTypeA, one("10.0.0.1"), 60, t0);
  }
  // n0 used again: n1 is now the least recently used and goes first.
  ASSERT_TRUE(cache.find("n0.test", kTypeA, t0));
  cache.store("new1.test", kTypeA, one("10.0.0.1"), 60, t0);
  EXPECT_TRUE(cache.find("n0.test", kTypeA, t0));
  EXPECT_FALSE(cache.find("n1.test", kTypeA, t0));
  cache.store("new2.test", kTypeA, one("10.0.0.1"), 60, t0);
  EXPECT_FALSE(cache.find("n2.test", kTypeA, t0));
  for (std::size_t i = 3; i < AnswerCache::kCapacity; ++i) {
    EXPECT_TRUE(cache.find("n" + std::to_string(i) + ".test", kTypeA, t0)) << i;
  }
  EXPECT_TRUE(cache.find("new1.test", kTypeA, t0));
  EXPECT_TRUE(cache.find("new2.test", kTypeA, t0));
}

TEST(AnswerCache, ManyThreads) {
  AnswerCache cache;
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&cache, t, t0] {
      for (int i = 0; i < 5000; ++i) {
        const std::string name = "n" + std::to_string((i * 7 + t) % 50) + ".test";
        if (i % 3 == 0) cache.store(name, kTypeA, one("10.0.0.1"), 60, t0);
        if (auto found = cache.find(name, kTypeA, t0)) EXPECT_EQ(found->size(), 1u);
        if (i % 1000 == 999) cache.clear();
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace va::net::dns
