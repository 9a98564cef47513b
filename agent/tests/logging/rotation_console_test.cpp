// The log's rotation failure told on standard error through the program's
// console writer, whose thread would make every later test of a program
// that forks multi-threaded: a program of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "agent/src/logging/logging.hpp"
#include "core/src/console/console.hpp"
#include "platform/src/console/console.hpp"
#include "platform/tests/support/child.hpp"

namespace va::agent::logging {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using Level = va::log::Level;

system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

// A clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<std::atomic<system_clock::rep>> now = std::make_shared<std::atomic<system_clock::rep>>(0);
  void set(system_clock::time_point t) { now->store(t.time_since_epoch().count()); }
  Clock clock() const {
    auto n = now;
    return [n] { return system_clock::time_point(system_clock::duration(n->load())); };
  }
};

using TempDir = va::test::TempDir;

// The rotation's failure on a standard error nobody reads: the thread that
// logs comes back at once, each time, and the lines arrive whole once a
// reader comes.
TEST(FileSink, FailedRolloverNeverWaitsOnStandardError) {
  platform::start_console_writer();
  ASSERT_TRUE(platform::flush_console_writer(std::chrono::seconds(10)));
  TempDir dir;
  fs::path logs = dir.path() / "logs";
  FakeClock clock;
  clock.set(utc(2026, 3, 1, 12, 0, 0));
  auto sink = make_file_sink(logs, "varagent", clock.clock());
  ASSERT_TRUE(sink.has_value());
  fs::remove_all(logs);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::fcntl(p[1], F_SETFL, O_NONBLOCK);
  const std::string block(4096, 'f');
  while (::write(p[1], block.data(), block.size()) > 0) {
  }
  ::fcntl(p[1], F_SETFL, 0);
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(p[1], STDERR_FILENO);

  // The logging thread: a hundred midnights, each with its failed rotation.
  const int days = 100;
  std::atomic<bool> logged{false};
  std::chrono::steady_clock::duration longest{};
  std::thread logging_thread([&] {
    for (int day = 0; day < days; ++day) {
      clock.set(utc(2026, 3, 2, 0, 0, 1) + std::chrono::days(day));
      const auto start = std::chrono::steady_clock::now();
      (*sink)->write(va::log::Record{Level::Info, "agent", "after midnight", {}});
      longest = std::max(longest, std::chrono::steady_clock::now() - start);
    }
    logged = true;
  });
  // It comes back without a reader; one comes after 3 s at the latest, so
  // that a thread held in a write ends and the test with it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!logged && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool back_without_a_reader = logged;

  std::string received;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;)
      received.append(buf, static_cast<std::size_t>(n));
  });
  logging_thread.join();
  // The log's thread rotates, and tells the failures, as it writes.
  const bool log_flushed = (*sink)->flush(std::chrono::seconds(30));
  const bool flushed = platform::flush_console_writer(std::chrono::seconds(30));
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(p[1]);
  reader.join();
  ::close(p[0]);

  EXPECT_TRUE(back_without_a_reader);
  EXPECT_TRUE(log_flushed);
  EXPECT_LT(longest, std::chrono::milliseconds(500));
  EXPECT_TRUE(flushed);
  received.erase(0, received.find_first_not_of('f'));
  std::string expected;
  for (int day = 0; day < days; ++day)
    expected += "Couldn't create writer for logs: No such file or directory\n";
  EXPECT_EQ(received, expected);
}

}  // namespace
}  // namespace va::agent::logging
