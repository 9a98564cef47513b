#include "agent/src/logging/logging.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <regex>
#include <sstream>
#include <thread>

#include "agent/src/logging/line_format.hpp"
#include "agent/src/panic/panic.hpp"
#include "agent/tests/logging/hung_log.hpp"

namespace va::agent::logging {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using Level = va::log::Level;
using test::HungLog;
using namespace std::chrono_literals;

// For tests that read the file: generous, for a machine whose every core is
// busy.
constexpr std::chrono::milliseconds kFlushBound = 30s;

system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  using namespace std::chrono;
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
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

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/va-logging-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Installs a sink as the process-wide one for the test and removes it after.
class InstalledSink {
 public:
  explicit InstalledSink(std::shared_ptr<va::log::Sink> sink)
      : previous_(va::log::set_sink(std::move(sink))) {}
  ~InstalledSink() { va::log::set_sink(previous_); }

 private:
  std::shared_ptr<va::log::Sink> previous_;
};

TEST(LineFormat, TimeTexts) {
  struct Case {
    system_clock::time_point time;
    const char* text;
  };
  const Case cases[] = {
      {utc(2026, 3, 1, 8, 15, 42, 123456), "2026-03-01T08:15:42.123456Z"},
      {utc(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00.000000Z"},
      {utc(2024, 2, 29, 23, 59, 59, 999999), "2024-02-29T23:59:59.999999Z"},
      {utc(2000, 12, 31, 12, 0, 0, 1), "2000-12-31T12:00:00.000001Z"},
      {utc(2100, 3, 1, 0, 0, 0), "2100-03-01T00:00:00.000000Z"},
  };
  for (const auto& c : cases) {
    char out[kTimeTextSize];
    format_time(to_micros(c.time), out);
    EXPECT_EQ(std::string_view(out, kTimeTextSize), c.text);
  }
}

TEST(LineFormat, FixedBufferMatchesAndCutsLongMessages) {
  auto t = utc(2026, 3, 1, 8, 15, 42, 123456);
  char buffer[128];
  std::size_t n = format_line_into(buffer, sizeof buffer, to_micros(t), Level::Error, "panic", "x");
  EXPECT_EQ(std::string_view(buffer, n), format_line(t, Level::Error, "panic", "x"));
  n = format_line_into(buffer, sizeof buffer, to_micros(t), Level::Error, "panic", std::string(500, 'm'));
  EXPECT_EQ(n, sizeof buffer);
  EXPECT_EQ(buffer[n - 1], '\n');
}

TEST(Filter, FixedLevels) {
  struct Case {
    Level level;
    const char* target;
    bool written;
  };
  const Case cases[] = {
      {Level::Info, "agent", true},
      {Level::Debug, "agent", false},
      {Level::Error, "scheduler", true},
      {Level::Trace, "lua.ping", false},
      {Level::Warn, "transport::endpoint", true},
      {Level::Info, "transport::endpoint", false},
      {Level::Info, "transport", false},
      {Level::Error, "transport::discovery", false},
      {Level::Error, "transport::discovery::mdns", false},
      {Level::Info, "agent::transport", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(level_enabled(c.level, c.target), c.written) << va::log::level_name(c.level) << " " << c.target;
  }
}

TEST(FileSink, WritesExactLinesThroughTheSharedInterface) {
  TempDir dir;
  FakeClock clock;
  clock.set(utc(2026, 3, 1, 8, 15, 42, 123456));
  auto sink = make_file_sink(dir.path(), "varagent", clock.clock());
  ASSERT_TRUE(sink.has_value()) << sink.error();
  {
    InstalledSink installed(*sink);
    va::log::info("agent", "Test log output");
    va::log::warn("agent::client", "retry in {} s", 5);
    va::log::error("x", "two\nlines");
    va::log::debug("agent", "dropped");
    va::log::trace("agent", "dropped");
    va::log::info("transport::endpoint", "dropped");
    va::log::warn("transport::endpoint", "kept");
    va::log::error("transport::discovery", "dropped");
  }
  ASSERT_TRUE((*sink)->flush(kFlushBound));
  EXPECT_EQ((*sink)->writer().current_path(), dir.path() / "varagent.log.2026-03-01");
  EXPECT_EQ(read_all(dir.path() / "varagent.log.2026-03-01"),
            "2026-03-01T08:15:42.123456Z  INFO agent: Test log output\n"
            "2026-03-01T08:15:42.123456Z  WARN agent::client: retry in 5 s\n"
            "2026-03-01T08:15:42.123456Z ERROR x: two\nlines\n"
            "2026-03-01T08:15:42.123456Z  WARN transport::endpoint: kept\n");
}

TEST(FileSink, AppendsToTheDaysExistingFileAndCreatesMissingFolder) {
  TempDir dir;
  fs::path logs = dir.path() / "a" / "logs";
  FakeClock clock;
  clock.set(utc(2026, 3, 1, 1, 0, 0));
  for (const char* message : {"first", "second"}) {
    auto sink = make_file_sink(logs, "update", clock.clock());
    ASSERT_TRUE(sink.has_value()) << sink.error();
    (*sink)->write(va::log::Record{Level::Info, "update::process", message, {}});
  }
  EXPECT_EQ(read_all(logs / "update.log.2026-03-01"),
            "2026-03-01T01:00:00.000000Z  INFO update::process: first\n"
            "2026-03-01T01:00:00.000000Z  INFO update::process: second\n");
}

TEST(FileSink, OpeningFailuresNameTheCause) {
  TempDir dir;
  FakeClock clock;
  clock.set(utc(2026, 3, 1, 1, 0, 0));
  std::ofstream(dir.path() / "plain") << "x";
  auto no_dir = make_file_sink(dir.path() / "plain" / "logs", "varagent", clock.clock());
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_TRUE(no_dir.error().starts_with("failed to create log directory: ")) << no_dir.error();
  // The cause does not say where; the folder follows it.
  EXPECT_TRUE(no_dir.error().ends_with(" (" + (dir.path() / "plain" / "logs").string() + ")"))
      << no_dir.error();

  fs::create_directories(dir.path() / "varagent.log.2026-03-01");
  auto no_file = make_file_sink(dir.path(), "varagent", clock.clock());
  ASSERT_FALSE(no_file.has_value());
  EXPECT_TRUE(no_file.error().starts_with("failed to create initial log file: ")) << no_file.error();
}

TEST(FileSink, RollsOverAtUtcMidnight) {
  TempDir dir;
  FakeClock clock;
  clock.set(utc(2026, 3, 1, 23, 59, 59, 900000));
  auto sink = make_file_sink(dir.path(), "varagent", clock.clock());
  ASSERT_TRUE(sink.has_value());
  auto log = [&](const char* message) { (*sink)->write(va::log::Record{Level::Info, "agent", message, {}}); };
  log("before midnight");
  clock.set(utc(2026, 3, 1, 23, 59, 59, 999999));
  log("last microsecond");
  clock.set(utc(2026, 3, 2, 0, 0, 0, 0));
  log("midnight");
  // A clock stepping back does not switch back to the old file.
  clock.set(utc(2026, 3, 1, 23, 59, 58));
  log("stepped back");
  // A gap of several days lands in the file of the day the record is made.
  clock.set(utc(2026, 3, 5, 12, 0, 0));
  log("days later");
  ASSERT_TRUE((*sink)->flush(kFlushBound));

  EXPECT_EQ(read_all(dir.path() / "varagent.log.2026-03-01"),
            "2026-03-01T23:59:59.900000Z  INFO agent: before midnight\n"
            "2026-03-01T23:59:59.999999Z  INFO agent: last microsecond\n");
  EXPECT_EQ(read_all(dir.path() / "varagent.log.2026-03-02"),
            "2026-03-02T00:00:00.000000Z  INFO agent: midnight\n"
            "2026-03-01T23:59:58.000000Z  INFO agent: stepped back\n");
  EXPECT_EQ(read_all(dir.path() / "varagent.log.2026-03-05"),
            "2026-03-05T12:00:00.000000Z  INFO agent: days later\n");
  EXPECT_EQ((*sink)->writer().current_path(), dir.path() / "varagent.log.2026-03-05");
}

// When the new day's file cannot be opened, the writer says so on standard
// error, stays with the old file and tries again only at the next midnight.
TEST(FileSink, FailedRolloverKeepsOldFileUntilNextMidnight) {
  TempDir dir;
  fs::path logs = dir.path() / "logs";
  FakeClock clock;
  clock.set(utc(2026, 3, 1, 12, 0, 0));
  auto sink = make_file_sink(logs, "varagent", clock.clock());
  ASSERT_TRUE(sink.has_value());
  auto log = [&](const char* message) { (*sink)->write(va::log::Record{Level::Info, "agent", message, {}}); };
  // Hold the old file open elsewhere to read what goes into it after the
  // folder is gone.
  fs::create_directories(dir.path() / "kept");
  fs::create_hard_link(logs / "varagent.log.2026-03-01", dir.path() / "kept" / "old");
  fs::remove_all(logs);

  clock.set(utc(2026, 3, 2, 0, 0, 1));
  ::testing::internal::CaptureStderr();
  log("after failed switch");
  clock.set(utc(2026, 3, 2, 8, 0, 0));
  log("same day, no retry");
  ASSERT_TRUE((*sink)->flush(kFlushBound));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Couldn't create writer for logs: No such file or directory\n");

  fs::create_directories(logs);
  clock.set(utc(2026, 3, 3, 0, 0, 0));
  ::testing::internal::CaptureStderr();
  log("next midnight");
  ASSERT_TRUE((*sink)->flush(kFlushBound));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  EXPECT_EQ(read_all(dir.path() / "kept" / "old"),
            "2026-03-02T00:00:01.000000Z  INFO agent: after failed switch\n"
            "2026-03-02T08:00:00.000000Z  INFO agent: same day, no retry\n");
  EXPECT_EQ(read_all(logs / "varagent.log.2026-03-03"),
            "2026-03-03T00:00:00.000000Z  INFO agent: next midnight\n");
}

// Many threads logging at once, also across a rollover: every line arrives
// whole, none is lost, and each thread's lines keep their order.
TEST(FileSink, ConcurrentRecordsNeverInterleave) {
  TempDir dir;
  FakeClock clock;
  clock.set(utc(2026, 3, 1, 23, 0, 0));
  auto sink = make_file_sink(dir.path(), "varagent", clock.clock());
  ASSERT_TRUE(sink.has_value());
  InstalledSink installed(*sink);

  constexpr int kThreads = 8;
  constexpr int kPerThread = 1500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &clock] {
      for (int i = 0; i < kPerThread; ++i) {
        if (t == 0 && i == kPerThread / 2) clock.set(utc(2026, 3, 2, 0, 0, 0));
        // Lengths vary up to several kilobytes so that writes are large.
        std::string padding(static_cast<std::size_t>((i * 37 + t * 101) % 5000), 'a' + t);
        va::log::info("agent", "thread {} record {} {}", t, i, padding);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE((*sink)->flush(kFlushBound));
  EXPECT_EQ((*sink)->dropped(), 0u) << "a burst on a healthy disk waits for room";

  static const std::regex line_re(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO agent: thread (\d) record (\d+) ([a-z]*))");
  std::map<int, std::vector<int>> seen;
  for (const char* day : {"2026-03-01", "2026-03-02"}) {
    std::ifstream in(dir.path() / (std::string("varagent.log.") + day));
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, line_re)) << line.substr(0, 120);
      int t = std::stoi(m[1]);
      int i = std::stoi(m[2]);
      EXPECT_EQ(m[3].length(), (i * 37 + t * 101) % 5000);
      EXPECT_TRUE(m[3].str().find_first_not_of(static_cast<char>('a' + t)) == std::string::npos);
      seen[t].push_back(i);
    }
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads));
  for (auto& [t, records] : seen) {
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kPerThread)) << "thread " << t;
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(records[i], i);
  }
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A log that stops taking records: the threads that log come back at once
// (the first to find the queue full waits for room at most the stall
// bound), what does not fit is dropped, and the flush gives up on the held
// thread. Once the log answers, the queued records arrive whole and in
// order, then one record counts the dropped ones, and later records go
// through as before.
TEST(FileSink, ALogThatStopsTakingRecordsHoldsNoThreadAndCountsWhatItDrops) {
  TempDir dir;
  FakeClock clock;
  clock.set(utc(2026, 3, 1, 12, 0, 0));
  HungLog log(dir.path() / RollingFileWriter::file_name("varagent.log", utc(2026, 3, 1, 12, 0, 0)));
  ASSERT_TRUE(log.opened());
  ASSERT_TRUE(log.fill());
  auto writer = RollingFileWriter::open(dir.path(), "varagent.log", utc(2026, 3, 1, 12, 0, 0));
  ASSERT_TRUE(writer.has_value()) << writer.error();
  // Room for a few dozen of the records below.
  FileSink sink(std::move(*writer), clock.clock(), 4096);
  ASSERT_TRUE(sink.started());

  constexpr int kRecords = 400;
  constexpr int kThreads = 4;
  std::atomic<std::int64_t> longest_ns{0};
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kRecords; i += kThreads) {
        const auto start = std::chrono::steady_clock::now();
        sink.write(va::log::Record{Level::Info, "agent", fmt::format("record {:03}", i), {}});
        const std::int64_t took = (std::chrono::steady_clock::now() - start).count();
        for (auto seen = longest_ns.load(); took > seen && !longest_ns.compare_exchange_weak(seen, took);) {
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto all_logged = std::chrono::steady_clock::now() - began;
  const std::uint64_t dropped = sink.dropped();
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, static_cast<std::uint64_t>(kRecords));
  // A record waits at most the stall bound; a busy machine adds its delays.
  EXPECT_LT(std::chrono::nanoseconds(longest_ns.load()), kLogStallBound + 1s);
  EXPECT_LT(all_logged, kLogStallBound + 2s) << "records waited on the hung log one after another";

  const auto flush_began = std::chrono::steady_clock::now();
  EXPECT_FALSE(sink.flush(50ms, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - flush_began, 5s) << "the flush waited out its ceiling";

  // The log answers: what was queued, then the count.
  const std::string count_record = fmt::format(
      "2026-03-01T12:00:00.000000Z  WARN agent::logging: The log did not take {} record{} in time, dropped "
      "({} so far)\n",
      dropped, dropped == 1 ? "" : "s", dropped);
  std::string text =
      log.read_until([&](const std::string& t) { return t.find(count_record) != std::string::npos; });
  ASSERT_NE(text.find(count_record), std::string::npos) << text;
  const std::size_t written = count_of(text, "INFO agent: record ");
  EXPECT_EQ(written + dropped, static_cast<std::size_t>(kRecords)) << text;
  // Whole lines, the count last.
  EXPECT_TRUE(text.ends_with(count_record)) << text;
  std::istringstream lines(text.substr(0, text.size() - count_record.size()));
  static const std::regex record_re(R"(2026-03-01T12:00:00\.000000Z  INFO agent: record \d{3})");
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, record_re)) << line;

  sink.write(va::log::Record{Level::Info, "agent", "after the log answered", {}});
  EXPECT_TRUE(sink.flush(kFlushBound));
  text = log.read_until(
      [](const std::string& t) { return t.find("after the log answered\n") != std::string::npos; });
  EXPECT_EQ(text, "2026-03-01T12:00:00.000000Z  INFO agent: after the log answered\n");
  EXPECT_EQ(sink.dropped(), dropped);
}

// A record whose place in the queue cannot be allocated: the failure
// reaches the caller, the record is counted dropped, and the queue's lock is
// free: later records are queued and written, the count after them.
TEST(FileSink, AFailedAllocationInTheQueueLeavesItsLockFree) {
  TempDir dir;
  FakeClock clock;
  clock.set(utc(2026, 3, 1, 12, 0, 0));
  auto sink = make_file_sink(dir.path(), "varagent", clock.clock());
  ASSERT_TRUE(sink.has_value()) << sink.error();
  (*sink)->write(va::log::Record{Level::Info, "agent", "before", {}});
  ASSERT_TRUE((*sink)->flush(kFlushBound));
  fail_next_queue_allocation_for_test();
  EXPECT_THROW((*sink)->write(va::log::Record{Level::Info, "agent", "no memory for it", {}}), std::bad_alloc);
  EXPECT_EQ((*sink)->dropped(), 1u);
  (*sink)->write(va::log::Record{Level::Info, "agent", "after", {}});
  ASSERT_TRUE((*sink)->flush(kFlushBound));
  // The count follows a run of lines written after the drop ("before" may
  // be one): it is in the file before the next one.
  (*sink)->write(va::log::Record{Level::Info, "agent", "last", {}});
  ASSERT_TRUE((*sink)->flush(kFlushBound));
  std::string text = read_all(dir.path() / "varagent.log.2026-03-01");
  const std::string count =
      "2026-03-01T12:00:00.000000Z  WARN agent::logging: The log did not take 1 record in time, dropped (1 "
      "so "
      "far)\n";
  const auto at_count = text.find(count);
  ASSERT_NE(at_count, std::string::npos) << text;
  text.erase(at_count, count.size());
  EXPECT_EQ(text,
            "2026-03-01T12:00:00.000000Z  INFO agent: before\n"
            "2026-03-01T12:00:00.000000Z  INFO agent: after\n"
            "2026-03-01T12:00:00.000000Z  INFO agent: last\n");
  EXPECT_LT(at_count, text.find("INFO agent: last"));
}

// Runs `body` in a child process with its standard error captured; returns
// the wait status and what the child wrote to standard error.
std::pair<int, std::string> in_child(const std::function<void()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, {}};
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDERR_FILENO);
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // The report's tag is plain whatever the terminal running the tests.
    ::unsetenv("CLICOLOR_FORCE");
    ::setenv("NO_COLOR", "1", 1);
    body();
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::string err;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) err.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {status, err};
}

class InitLogging : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_xdg_ = old;
    ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    clock_.set(utc(2026, 3, 1, 10, 0, 0));
  }
  void TearDown() override {
    if (old_xdg_) {
      ::setenv("XDG_CONFIG_HOME", old_xdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  fs::path logs() const { return dir_.path() / "varagent" / "logs"; }
  TempDir dir_;
  FakeClock clock_;
  std::optional<std::string> old_xdg_;
};

TEST_F(InitLogging, WritesUnderTheLogNameInTheDataDirectory) {
  auto [status, err] = in_child([&] {
    init_logging("update", clock_.clock());
    va::log::info("update::process", "hand-over");
    // As the program's end does.
    if (!flush_log(kEndFlushBound)) std::_Exit(3);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
  EXPECT_EQ(read_all(logs() / "update.log.2026-03-01"),
            "2026-03-01T10:00:00.000000Z  INFO update::process: hand-over\n");
}

TEST_F(InitLogging, SecondSetUpIsFatal) {
  auto [status, err] = in_child([&] {
    init_logging("varagent", clock_.clock());
    init_logging("varagent", clock_.clock());
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_TRUE(err.starts_with("PANIC\n\nfailed to set global default subscriber: ")) << err;
}

TEST_F(InitLogging, UnusableFolderIsFatal) {
  std::ofstream(dir_.path() / "varagent") << "not a folder";
  auto [status, err] = in_child([&] { init_logging("varagent", clock_.clock()); });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_TRUE(
      err.starts_with("PANIC\n\ninitializing rolling file appender failed: failed to "
                      "create log directory: "))
      << err;
}

// After the set-up a fatal failure also leaves an ERROR record, both for an
// explicit panic and for a crash caught by the signal handler.
TEST_F(InitLogging, FatalFailuresAreAlsoLogged) {
  auto [status, err] = in_child([&] {
    init_logging("varagent", clock_.clock());
    panic("Update failed: disk full");
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_EQ(err, "PANIC\n\nUpdate failed: disk full\n\n");
  EXPECT_EQ(read_all(logs() / "varagent.log.2026-03-01"),
            "2026-03-01T10:00:00.000000Z ERROR panic: Update failed: disk full\n");

  fs::remove_all(logs());
  auto [crash_status, crash_err] = in_child([&] {
    install_panic_hook();
    init_logging("varagent");
    ::raise(SIGSEGV);
  });
  ASSERT_TRUE(WIFSIGNALED(crash_status));
  EXPECT_EQ(WTERMSIG(crash_status), SIGSEGV);
  EXPECT_EQ(crash_err, "PANIC\n\nfatal signal: SIGSEGV\n\n");
  std::string logged;
  for (const auto& e : fs::directory_iterator(logs())) logged += read_all(e.path());
  EXPECT_TRUE(std::regex_match(
      logged, std::regex(R"(\d{4}-\d\d-\d\dT[0-9:.]{15}Z ERROR panic: fatal signal: SIGSEGV\n)")))
      << logged;
}

// An allocation that fails inside the log's queue on a thread with no handler
// ends the process as a fatal failure does, without unwinding that thread:
// the report, its record after those queued before, status 101. Neither the
// report's record nor the end waits on the queue's lock.
TEST_F(InitLogging, AFailedAllocationInTheQueueEndsWithTheReport) {
  auto [status, err] = in_child([&] {
    ::alarm(20);  // a held end fails the test instead of hanging it
    install_panic_hook();
    init_logging("varagent", clock_.clock());
    va::log::info("agent", "before the failure");
    std::thread([] {
      fail_next_queue_allocation_for_test();
      va::log::info("agent", "no memory for it");
    }).join();
  });
  ASSERT_TRUE(WIFEXITED(status)) << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "") << "\n" << err;
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_EQ(err, "PANIC\n\nstd::bad_alloc\n\n");
  // The log's thread may have written the count of the record dropped
  // meanwhile, before the report's record or after it.
  std::string text = read_all(logs() / "varagent.log.2026-03-01");
  const std::string count =
      "2026-03-01T10:00:00.000000Z  WARN agent::logging: The log did not take 1 record in time, dropped (1 "
      "so "
      "far)\n";
  if (const auto at = text.find(count); at != std::string::npos) text.erase(at, count.size());
  EXPECT_EQ(text,
            "2026-03-01T10:00:00.000000Z  INFO agent: before the failure\n"
            "2026-03-01T10:00:00.000000Z ERROR panic: std::bad_alloc\n");
}

// The same failure leaves the queue's lock free although nothing unwinds the
// thread: what the end does on it (here a handler of the test's own, which
// logs and flushes) finds the log working.
TEST_F(InitLogging, AFailedAllocationInTheQueueLeavesItsLockFreeForTheEnd) {
  auto [status, err] = in_child([&] {
    ::alarm(20);  // a held end fails the test instead of hanging it
    init_logging("varagent", clock_.clock());
    std::set_terminate([] {
      va::log::info("agent", "at the end");
      std::_Exit(flush_log(kEndFlushBound) ? 0 : 3);
    });
    std::thread([] {
      fail_next_queue_allocation_for_test();
      va::log::info("agent", "no memory for it");
    }).join();
  });
  ASSERT_TRUE(WIFEXITED(status)) << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "") << "\n" << err;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string text = read_all(logs() / "varagent.log.2026-03-01");
  EXPECT_NE(text.find("2026-03-01T10:00:00.000000Z  INFO agent: at the end\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("no memory for it"), std::string::npos) << text;
}

// A log that never takes a record holds neither a fatal failure's report nor
// the end after it: the explicit panic ends with its status and the crash
// with its signal, each well within a second past the end's bounds, the
// record left out.
TEST_F(InitLogging, AHungLogHoldsNeitherTheReportNorTheEnd) {
  struct Case {
    const char* name;
    bool crash;
  };
  for (const Case c : {Case{"panic", false}, Case{"fatal signal", true}}) {
    SCOPED_TRACE(c.name);
    fs::create_directories(logs());
    HungLog log(logs() / "varagent.log.2026-03-01");
    ASSERT_TRUE(log.opened());
    ASSERT_TRUE(log.fill());
    const auto began = std::chrono::steady_clock::now();
    auto [status, err] = in_child([&] {
      ::alarm(20);  // a held end fails the test instead of hanging it
      install_panic_hook();
      init_logging("varagent", clock_.clock());
      va::log::info("agent", "held in the log's write");
      if (c.crash) ::raise(SIGSEGV);
      panic("Update failed: disk full");
    });
    const auto took = std::chrono::steady_clock::now() - began;
    if (c.crash) {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGSEGV);
      EXPECT_EQ(err, "PANIC\n\nfatal signal: SIGSEGV\n\n");
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 101);
      EXPECT_EQ(err, "PANIC\n\nUpdate failed: disk full\n\n");
    }
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    fs::remove_all(logs());
  }
}

}  // namespace
}  // namespace va::agent::logging
