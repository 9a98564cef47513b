// The stop with a log that never takes a record (its disk stopped
// answering): a cache step's count records under the ledger's lock come back
// at once, and the watch ends the process at its bound, whether its records
// wait in the log's queue or find it full. Its records arrive when (if) the
// log answers; those the full queue dropped are counted there.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "agent/src/logging/logging.hpp"
#include "agent/src/session/stop_bound.hpp"
#include "agent/src/session/version.hpp"
#include "agent/tests/logging/hung_log.hpp"
#include "core/src/log/log.hpp"
#include "platform/tests/support/child.hpp"

namespace va::session {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using test::TempDir;

TEST(StopWithAHungLog, TheWatchEndsAtItsBoundAndItsRecordsComeWhenTheLogAnswers) {
  struct Case {
    const char* name;
    bool queue_full;
  };
  for (const Case c : {Case{"records wait in the queue", false}, Case{"the queue is full", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto day = std::chrono::system_clock::now();
    test::HungLog log(dir.path() / agent::logging::RollingFileWriter::file_name("varagent.log", day));
    ASSERT_TRUE(log.opened());
    ASSERT_TRUE(log.fill());
    auto writer = agent::logging::RollingFileWriter::open(dir.path(), "varagent.log", day);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    auto sink = std::make_shared<agent::logging::FileSink>(
        std::move(*writer), [day] { return day; }, 16 * 1024);
    ASSERT_TRUE(sink->started());
    auto previous = log::set_sink(sink);
    if (c.queue_full) {
      while (sink->dropped() == 0) log::info("agent", "filling the log's queue");
    }
    const std::uint64_t dropped_before = sink->dropped();

    // A cache step holds 7 events and accounts for 2 of them in its own
    // record, logged under the ledger's lock.
    stop_holds(7);
    const auto settle_began = Clock::now();
    stop_settle(2, [] { log::error(kClientTarget, "Failed to cache 2 events waiting to be sent: test"); });
    const auto settle_took = Clock::now() - settle_began;

    std::mutex mutex;
    std::condition_variable cut;
    std::optional<Clock::time_point> cut_at;
    std::optional<Clock::time_point> armed_at;
    {
      StopWatch watch(200ms, 60s, [&] {
        std::lock_guard lock(mutex);
        cut_at = Clock::now();
        cut.notify_all();
      });
      armed_at = Clock::now();
      arm_stop_bound();
      std::unique_lock lock(mutex);
      cut.wait_for(lock, 30s, [&] { return cut_at.has_value(); });
    }
    ASSERT_TRUE(cut_at) << "the watch did not end the process";
    EXPECT_GE(*cut_at - *armed_at, 200ms);
    // The bound and a busy machine's delays; a record never waits more than
    // the log's stall bound.
    EXPECT_LT(*cut_at - *armed_at, 200ms + 2500ms);
    EXPECT_LT(settle_took, agent::logging::kLogStallBound + 1s);

    // The log answers.
    const std::string held = "WARN agent::service: The stop made no progress for 200 ms, held by ";
    const std::string lost =
        "ERROR agent::client: Failed to cache 5 events at the stop: the process ends without them";
    const std::string step = "ERROR agent::client: Failed to cache 2 events waiting to be sent: test";
    if (!c.queue_full) {
      const std::string text =
          log.read_until([&](const std::string& t) { return t.find(lost) != std::string::npos; });
      const auto at_step = text.find(step), at_held = text.find(held), at_lost = text.find(lost);
      ASSERT_NE(at_step, std::string::npos) << text;
      ASSERT_NE(at_held, std::string::npos) << text;
      ASSERT_NE(at_lost, std::string::npos) << text;
      EXPECT_LT(at_step, at_held);
      EXPECT_LT(at_held, at_lost);
      EXPECT_EQ(sink->dropped(), 0u);
    } else {
      // The step's record and the watch's two were dropped with the rest.
      const std::uint64_t dropped = sink->dropped();
      EXPECT_GE(dropped, dropped_before + 3);
      const std::string count = "WARN agent::logging: The log did not take " + std::to_string(dropped) +
                                " records in time, dropped (" + std::to_string(dropped) + " so far)\n";
      const std::string text =
          log.read_until([&](const std::string& t) { return t.find(count) != std::string::npos; });
      EXPECT_NE(text.find(count), std::string::npos)
          << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
      EXPECT_EQ(text.find(held), std::string::npos);
    }
    stop_cached(5);
    log::set_sink(previous);
  }
}

}  // namespace
}  // namespace va::session
