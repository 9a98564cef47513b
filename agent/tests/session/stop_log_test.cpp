// The stop with a log that never takes a record (its disk stopped
// answering): a cache step's count records under the ledger's lock come back
// at once, and the watch ends the process at its bound, whether its records
// wait in the log's queue or find it full. Its records arrive when (if) the
// log answers; those the full queue dropped are counted there. The records
// that count what the stop lost reach standard error all the same, through
// the program's console writer, which a standard error nobody reads does not
// hold either.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/src/logging/logging.hpp"
#include "agent/src/session/stop_bound.hpp"
#include "agent/src/session/version.hpp"
#include "agent/tests/logging/hung_log.hpp"
#include "core/src/log/log.hpp"
#include "platform/src/console/console.hpp"
#include "platform/tests/support/child.hpp"

namespace va::session {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using test::TempDir;

// Standard error as a pipe the test reads, for as long as it lives; filled
// first, it takes nothing until read() is first called.
class CapturedStderr {
 public:
  explicit CapturedStderr(bool full) {
    if (::pipe(fds_) != 0) return;
    if (full) {
      ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
      const std::string block(4096, 'f');
      while (::write(fds_[1], block.data(), block.size()) > 0) {
      }
      ::fcntl(fds_[1], F_SETFL, 0);
    }
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~CapturedStderr() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  bool opened() const { return saved_ >= 0; }
  // Reads (the filler left out) until `text` has come, or 30 s.
  std::string read_until(const std::string& text) {
    const auto deadline = Clock::now() + 30s;
    char buf[65536];
    while (received_.find(text) == std::string::npos && Clock::now() < deadline) {
      const ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n > 0) {
        received_.append(buf, static_cast<std::size_t>(n));
        received_.erase(0, received_.find_first_not_of('f'));
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return received_;
  }
  // What has come so far.
  std::string read_now() {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;)
      received_.append(buf, static_cast<std::size_t>(n));
    return received_;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::string received_;
};

TEST(StopWithAHungLog, TheWatchEndsAtItsBoundAndItsRecordsComeWhenTheLogAnswers) {
  // As the program does first: its own lines never wait for a reader.
  platform::start_console_writer();
  struct Case {
    const char* name;
    bool queue_full;
    bool stderr_full;
  };
  for (const Case c :
       {Case{"records wait in the queue", false, false}, Case{"the queue is full", true, false},
        Case{"standard error is a pipe nobody reads", false, true}}) {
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
    CapturedStderr err(c.stderr_full);
    ASSERT_TRUE(err.opened());

    std::mutex mutex;
    std::condition_variable cut;
    std::optional<Clock::time_point> cut_at;
    std::optional<Clock::time_point> armed_at;
    Clock::duration settle_took{};
    {
      StopWatch watch(200ms, 60s, [&] {
        std::lock_guard lock(mutex);
        cut_at = Clock::now();
        cut.notify_all();
      });
      armed_at = Clock::now();
      arm_stop_bound();
      // A cache step of the stop holds 7 events and accounts for 2 of them
      // in its own record, logged under the ledger's lock.
      stop_holds(7);
      const auto settle_began = Clock::now();
      stop_settle(2, [] {
        log::info(kClientTarget, "Cached 5 events to test");
        log::error(kClientTarget, "Failed to cache 2 events waiting to be sent: test");
      });
      settle_took = Clock::now() - settle_began;
      std::unique_lock lock(mutex);
      cut.wait_for(lock, 30s, [&] { return cut_at.has_value(); });
    }
    ASSERT_TRUE(cut_at) << "the watch did not end the process";
    EXPECT_GE(*cut_at - *armed_at, 200ms);
    // The bound and a busy machine's delays; a record never waits more than
    // the log's stall bound, nor a line for standard error at all.
    EXPECT_LT(*cut_at - *armed_at, 200ms + 2500ms);
    EXPECT_LT(settle_took, agent::logging::kLogStallBound + 1s);

    const std::string held = "WARN agent::service: The stop made no progress for 200 ms, held by ";
    const std::string lost =
        "ERROR agent::client: Failed to cache 5 events at the stop: the process ends without them";
    const std::string step = "ERROR agent::client: Failed to cache 2 events waiting to be sent: test";
    {
      // Standard error has the step's count and the cut's two records, in
      // order, whatever the log does: read now, or once a reader comes.
      const std::string text = err.read_until(lost);
      const auto at_step = text.find(step), at_held = text.find(held), at_lost = text.find(lost);
      ASSERT_NE(at_step, std::string::npos) << text;
      ASSERT_NE(at_held, std::string::npos) << text;
      ASSERT_NE(at_lost, std::string::npos) << text;
      EXPECT_LT(at_step, at_held);
      EXPECT_LT(at_held, at_lost);
      // Records that count nothing lost stay in the log.
      EXPECT_EQ(text.find("Cached 5 events"), std::string::npos) << text;
    }
    ASSERT_TRUE(platform::flush_console_writer(10s));

    // The log answers.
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

// Before the stop, a step's records stay in the log alone: the program's
// standard error is not a second log.
TEST(StopWithAHungLog, StepRecordsBeforeTheStopStayInTheLog) {
  platform::start_console_writer();
  log::ScopedCapture capture;
  CapturedStderr err(false);
  ASSERT_TRUE(err.opened());
  stop_holds(2);
  stop_settle(2, [] { log::error(kClientTarget, "Failed to cache 2 events waiting to be sent: test"); });
  ASSERT_TRUE(platform::flush_console_writer(10s));
  EXPECT_EQ(capture.sink().count("Failed to cache 2 events waiting to be sent: test", kClientTarget), 1u);
  EXPECT_EQ(err.read_now(), "");
}

}  // namespace
}  // namespace va::session
