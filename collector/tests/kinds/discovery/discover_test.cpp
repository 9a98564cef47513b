/*
 * Tests discover_ranges, which turns a list of address-range texts into addresses and runs a probe
 * on each one. A fake probe logs its start and end in a shared Journal and sleeps a per-address
 * time, so the tests can check batch order and how many probes run at once. discover_and_collect
 * runs discovery on a strand of a four-thread runtime and collects the emitted events until
 * ItemDoneMessage arrives or 10 s pass with no message. The cases cover batches of 100 across
 * range boundaries, silent skipping of unparsable elements, empty input, and refusal above the
 * discovery limit.
 */
#include "collector/src/kinds/discovery/discover.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>

#include "core/src/async/runtime.hpp"
#include "core/src/async/timeout.hpp"

namespace va {
namespace {

using namespace std::chrono_literals;

std::vector<StringWithVars> texts(std::initializer_list<const char*> list) {
  std::vector<StringWithVars> out;
  for (const char* t : list) out.push_back(StringWithVars::plain(Text(t)));
  return out;
}

// What the probes saw: start and end order, and the most in flight at once.
struct Journal {
  // Probes can run on any of the runtime's four threads, so every Journal update happens under
  // this mutex.
  std::mutex mutex;
  std::vector<std::string> started;
  std::vector<std::string> ended;
  int in_flight = 0;
  int max_in_flight = 0;
  // For every start: how many probes had ended before it.
  std::vector<std::size_t> ended_before_start;
};

asio::awaitable<void> fake_probe(std::shared_ptr<Journal> j, asio::ip::address a, MessageEmitter e) {
  {
    std::lock_guard lock(j->mutex);
    // This is recorded in the same locked block as started, so ended_before_start[i] belongs to
    // started[i].
    j->ended_before_start.push_back(j->ended.size());
    j->started.push_back(a.to_string());
    j->max_in_flight = std::max(j->max_in_flight, ++j->in_flight);
  }
  // Uneven durations, so that batches wait for their slowest probe.
  const auto last = a.is_v4() ? (a.to_v4().to_uint() & 0xff) : 0;
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(last % 7));
  co_await t.async_wait(asio::use_awaitable);
  e.emit(Event(NetworkDiscoveryEvent{e.item_id(), a, Value::from_bool(true)}));
  // A fresh lock is taken because the earlier one was released before the co_await.
  std::lock_guard lock(j->mutex);
  j->ended.push_back(a.to_string());
  --j->in_flight;
}

struct Run {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::vector<Event> events;
  bool done = false;
};

asio::awaitable<void> collect(MessageReceiver rx, Run* run) {
  for (;;) {
    // with_timeout gives an empty result after 10 s of silence, and an empty inner value means the
    // channel closed. Either ends collection with done still false, so ASSERT_TRUE(run.done) fails
    // instead of the test hanging.
    auto m = co_await async::with_timeout(10s, rx.recv());
    if (!m || !*m) co_return;
    if (std::holds_alternative<ItemDoneMessage>((*m)->data())) {
      run->done = true;
      co_return;
    }
    // Messages that are not events are dropped.
    if (auto e = std::move(**m).into_event()) run->events.push_back(std::move(*e));
  }
}

asio::awaitable<void> discover_and_collect(std::vector<StringWithVars> ranges, Run* run) {
  auto [tx, rx] = async::channel<SchedulerMessage>();
  MessageEmitter emitter(ItemId::network_discovery_rule(5), std::nullopt, tx);
  auto journal = run->journal;
  // The probe captures the shared_ptr, so the Journal stays alive for any probe that is still
  // running.
  DiscoveryProbe probe = [journal](asio::ip::address a, MessageEmitter e) {
    return fake_probe(journal, a, std::move(e));
  };
  // On a strand, as a kind's task runs (net::probe::spawn_task): the probes,
  // each posted, start in the order of their addresses.
  async::spawn(asio::make_strand(co_await asio::this_coro::executor),
               discover_ranges(std::move(ranges), std::move(emitter), probe));
  co_await collect(std::move(rx), run);
}

Run discover(std::vector<StringWithVars> ranges) {
  async::Runtime rt(4);
  Run run;
  // block_on returns once collect ends, which is normally at the ItemDoneMessage that closes
  // discovery.
  rt.block_on(discover_and_collect(std::move(ranges), &run));
  return run;
}

TEST(DiscoverRanges, BatchesOfAHundredAcrossRanges) {
  // 60 + 60 addresses, then 130 more: batches 100, 100, 50, the first one
  // spanning two ranges.
  auto run = discover(texts({"10.0.0.1-10.0.0.60", "10.0.1.1-10.0.1.60", "10.0.2.1-10.0.2.130"}));
  ASSERT_TRUE(run.done);
  const auto& j = *run.journal;
  ASSERT_EQ(j.started.size(), 250u);
  EXPECT_LE(j.max_in_flight, 100);
  EXPECT_EQ(j.started[0], "10.0.0.1");
  EXPECT_EQ(j.started[60], "10.0.1.1");
  EXPECT_EQ(j.started[100], "10.0.1.41");
  // i / 100 * 100 is the number of addresses in earlier batches; for example, i = 150 requires at
  // least 100 ended probes.
  for (std::size_t i = 0; i < j.started.size(); ++i) {
    // Address i starts only when every probe of the batches before it ended.
    EXPECT_GE(j.ended_before_start[i], i / 100 * 100) << i;
  }
  EXPECT_EQ(run.events.size(), 250u);
}

TEST(DiscoverRanges, BadElementsAreSkippedSilentlyInOrder) {
  auto run = discover(texts({"10.0.0.1-10.0.0.3", "abc", "", "{missing}", "10.0.1.7", "10.0.0.9-10.0.0.1"}));
  ASSERT_TRUE(run.done);
  EXPECT_EQ(run.journal->started, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.1.7"}));
  // Skipped elements produce no ErrorEvent; only discovery events arrive.
  for (const auto& e : run.events) EXPECT_TRUE(std::holds_alternative<NetworkDiscoveryEvent>(e.data()));
}

TEST(DiscoverRanges, EmptyListEndsAtOnce) {
  auto run = discover({});
  EXPECT_TRUE(run.done);
  EXPECT_TRUE(run.events.empty());
  EXPECT_TRUE(run.journal->started.empty());
}

// Every refused list yields one ErrorEvent with discovery_limit_text() and starts no probe. An
// unparsable element next to an oversized range does not prevent the refusal.
TEST(DiscoverRanges, MoreThanTheLimitIsRefusedWithOneErrorAndNoProbe) {
  struct Case {
    std::vector<const char*> ranges;
    bool refused;
  };
  const Case cases[] = {
      {{"0.0.0.0/0"}, true},         {{"10.0.0.0/17", "10.1.0.0/16"}, true},  // 32,766 + 65,534 together
      {{"2001:db8::/64"}, true},     {{"::/0"}, true},
      {{"10.0.0.0/8", "abc"}, true},
  };
  for (const auto& c : cases) {
    std::vector<StringWithVars> ranges;
    for (const char* t : c.ranges) ranges.push_back(StringWithVars::plain(Text(t)));
    auto run = discover(ranges);
    ASSERT_TRUE(run.done);
    EXPECT_TRUE(run.journal->started.empty());
    ASSERT_EQ(run.events.size(), 1u);
    const auto* error = std::get_if<ErrorEvent>(&run.events[0].data());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message.view(), discovery_limit_text());
  }
  // Exactly at the limit is allowed.
  EXPECT_TRUE(within_discovery_limit(parse_discovery_ranges(texts({"10.0.0.0-10.0.255.255"}))));
  EXPECT_FALSE(within_discovery_limit(parse_discovery_ranges(texts({"10.0.0.0-10.0.255.255", "10.1.0.0"}))));
}

}  // namespace
}  // namespace va
