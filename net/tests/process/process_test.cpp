#include "net/src/process/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/kcmp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/src/async/timeout.hpp"
#include "core/src/log/log.hpp"
#include "net/tests/process/hung_mount.hpp"
#include "platform/src/process/mount_table.hpp"
#include "platform/src/process/reaper.hpp"
#include "platform/src/process/spawn.hpp"
#include "platform/tests/support/child.hpp"

namespace va::net {
namespace {

using namespace std::chrono_literals;

template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result = std::move(value);
  });
  io.run();
  return std::move(*result);
}

std::expected<ProcessResult, ProcessError> run_sh(std::string script,
                                                  std::size_t limit = kProcessOutputLimit) {
  return run(run_process({"/bin/sh", "-c", std::move(script)}, limit));
}

std::vector<std::string> make_argv(std::string script) {
  return {"/bin/sh", "-c", std::move(script)};
}

// A file that exists but may not be run.
std::string plain_file() {
  static const std::string path = [] {
    std::string p = ::testing::TempDir() + "/not-a-program";
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ::close(fd);
    ::chmod(p.c_str(), 0644);
    return p;
  }();
  return path;
}

// Processes of the group that are still running (an orphan killed with the
// group may stay a zombie until the system's init reaps it).
std::vector<pid_t> living_in_group(pid_t group) {
  std::vector<pid_t> found;
  for (const auto& p : test::process_table()) {
    if (p.group == group && p.state != 'Z') found.push_back(p.pid);
  }
  return found;
}

bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

TEST(Process, CollectsBothStreamsAndTheExitStatus) {
  auto r = run_sh("printf ok; printf warn >&2; exit 3");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->out, "ok");
  EXPECT_EQ(r->err, "warn");
  EXPECT_EQ(r->status, 3);

  auto killed = run_sh("kill -TERM $$");
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->status, 128 + SIGTERM);
}

TEST(Process, StartFailuresCarryTheSystemText) {
  struct Case {
    std::vector<std::string> argv;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{{"no-such-program-here"}, "No such file or directory"},
                                         {{""}, "No such file or directory"},
                                         {{"/nonexistent/x"}, "No such file or directory"},
                                         {{plain_file()}, "Permission denied"},
                                         {{"/tmp"}, "Permission denied"}}) {
    auto r = run(run_process(c.argv));
    ASSERT_FALSE(r) << c.argv[0];
    EXPECT_EQ(r.error().kind, ProcessError::Kind::Start);
    EXPECT_EQ(r.error().display(), c.text) << c.argv[0];
  }
}

// Sets PATH while it lives.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* p = std::getenv("PATH")) previous_ = p;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (previous_) {
      ::setenv("PATH", previous_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::optional<std::string> previous_;
};

// A bare name is looked up in PATH by the start: a folder's file that may
// not be run is passed over for a later one that may, and is the answer
// only when no folder has one; an empty entry is the current folder.
TEST(Process, ABareNameIsLookedUpInPath) {
  test::TempDir dir;
  const auto write = [](const std::filesystem::path& path, const char* text, mode_t mode) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  };
  write(dir.path() / "locked" / "prog", "#!/bin/sh\necho locked\n", 0644);
  write(dir.path() / "open" / "prog", "#!/bin/sh\necho open\n", 0755);
  const std::string locked = (dir.path() / "locked").string();
  const std::string open = (dir.path() / "open").string();
  struct Case {
    std::string path;
    std::string result;  // the output, or the start's error
  };
  const Case cases[] = {
      {locked + ":" + open, "open\n"},
      {"/nonexistent:" + open + ":" + locked, "open\n"},
      {locked + ":/nonexistent", "Permission denied"},
      {"/nonexistent", "No such file or directory"},
  };
  for (const auto& c : cases) {
    ScopedPath path(c.path);
    auto r = run(run_process({"prog"}));
    EXPECT_EQ(r ? r->out : r.error().display(), c.result) << c.path;
  }
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(open);
  {
    ScopedPath path("/nonexistent:");
    auto r = run(run_process({"prog"}));
    EXPECT_EQ(r ? r->out : r.error().display(), "open\n");
  }
  std::filesystem::current_path(here);
}

TEST(Process, StartsCleanNoInputNoInheritedDescriptorsDefaultSignals) {
  // A descriptor the agent left without close-on-exec must not reach the program.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(::dup2(leaked, 57), 0);
  ::close(leaked);
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  auto r = run_sh(
      "cat; echo $(ls /proc/$$/fd); grep SigIgn /proc/$$/status; "
      "echo pid $$ group $(cut -d' ' -f5 /proc/$$/stat)");
  ::signal(SIGPIPE, previous);
  ::close(57);
  ASSERT_TRUE(r) << r.error().display();
  // Standard input, output and error, and what the shell itself opened
  // to list them.
  std::istringstream descriptors(r->out.substr(0, r->out.find('\n')));
  for (int fd = 0; descriptors >> fd;) EXPECT_NE(fd, 57) << r->out;
  auto sig_ign = r->out.find("SigIgn:\t");
  ASSERT_NE(sig_ign, std::string::npos) << r->out;
  auto ignored = std::stoull(r->out.substr(sig_ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r->out;
  // A group of its own: the deadline's kill reaches what it started.
  const auto pid_at = r->out.find("pid ");
  ASSERT_NE(pid_at, std::string::npos) << r->out;
  std::istringstream ids(r->out.substr(pid_at));
  std::string word;
  long pid = 0, group = -1;
  ids >> word >> pid >> word >> group;
  EXPECT_EQ(pid, group) << r->out;
}

TEST(Process, OutputOverTheLimitKillsTheProgramAndFails) {
  auto start = std::chrono::steady_clock::now();
  auto r = run_sh("yes flood; exit 0", 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProcessError::Kind::OutputTooLarge);
  EXPECT_EQ(r.error().display(), "program output exceeds the limit of 1048576 bytes");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A charge with a fixed room, as a job's budget would give.
struct RoomCharge final : GrowthCharge {
  explicit RoomCharge(std::size_t r) : room(r) {}
  bool add(std::size_t bytes) noexcept override {
    if (bytes > room - taken) return false;
    taken += bytes;
    return true;
  }
  std::size_t room;
  std::size_t taken = 0;
};

asio::awaitable<std::expected<ProcessResult, ProcessError>> collect_charged(
    std::string script, std::shared_ptr<GrowthCharge> charge) {
  auto child = co_await ChildProcess::start(make_argv(std::move(script)));
  if (!child) co_return std::unexpected(child.error());
  co_return co_await (*child)->collect(kProcessOutputLimit, std::move(charge));
}

// The output's buffers are charged as they grow (what their capacity takes),
// and a refusal ends the program as its cap does.
TEST(Process, OutputIsChargedAsItGrows) {
  struct Case {
    const char* script;
    std::size_t room;
    bool fits;
  };
  const Case cases[] = {
      {"head -c 3000000 /dev/zero; head -c 1000 /dev/zero >&2", std::size_t{8} << 20, true},
      {"head -c 3000000 /dev/zero", std::size_t{1} << 20, false},
      {"yes flood", std::size_t{2} << 20, false},
  };
  for (const auto& c : cases) {
    auto charge = std::make_shared<RoomCharge>(c.room);
    auto r = run(collect_charged(c.script, charge));
    EXPECT_LE(charge->taken, c.room) << c.script;
    if (c.fits) {
      ASSERT_TRUE(r) << c.script << ": " << r.error().display();
      EXPECT_EQ(r->out.size(), 3000000u);
      // What the buffers hold beyond the string's own inline room, no less.
      EXPECT_EQ(charge->taken, r->out.capacity() + r->err.capacity() - 2 * std::string().capacity());
    } else {
      ASSERT_FALSE(r) << c.script;
      EXPECT_EQ(r.error().kind, ProcessError::Kind::OutputTooLarge) << c.script;
    }
  }
}

// Appending charges the capacity's growth before the buffer grows; a
// refusal leaves the buffer as it was.
TEST(Process, ChargedAppendChargesBeforeGrowing) {
  RoomCharge charge(100);
  std::string buffer;
  EXPECT_TRUE(charged_append(buffer, std::string(40, 'x'), &charge));
  EXPECT_EQ(charge.taken, buffer.capacity() - std::string().capacity());
  EXPECT_FALSE(charged_append(buffer, std::string(80, 'y'), &charge));
  EXPECT_EQ(buffer, std::string(40, 'x'));
  EXPECT_TRUE(charged_append(buffer, std::string(80, 'y'), nullptr)) << "nothing to charge";
}

// Starts a program that leaves a background child behind and abandons the
// wait at a short deadline. True when the wait finished in time.
asio::awaitable<bool> abandon_after_deadline(pid_t* child) {
  // (A braced list of literals inside a coroutine trips g++ 12.)
  std::vector<std::string> argv = make_argv("sleep 30 & echo $!; sleep 30");
  auto started = co_await ChildProcess::start(std::move(argv));
  if (!started) co_return false;
  auto proc = std::move(*started);
  *child = proc->pid();
  auto done = co_await async::with_timeout(300ms, proc->collect());
  co_return done.has_value();
}

// Waits up to `limit` for `done`.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Process, AnAbandonedRunKillsTheProcessGroupAndReapsIt) {
  pid_t child = -1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(abandon_after_deadline(&child)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_GT(child, 0);
  // Reaped (by the reaper's thread, soon after): not even a zombie is left;
  // the group (the background sleep) is gone.
  EXPECT_TRUE(eventually([&] { return !alive(child); }));
  EXPECT_TRUE(eventually([&] { return living_in_group(child).empty(); }));
  EXPECT_EQ(living_in_group(child), std::vector<pid_t>{});
}

// The state letter of /proc/<pid>/stat ('D': an uninterruptible wait), or 0
// when there is no such process.
char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

long status_field(const char* name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name)) return std::stol(line.substr(std::strlen(name)));
  }
  return -1;
}

long open_descriptors() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
}

// Starts a program that reads a file on the hung mount (a name of its own:
// a second look-up of a name waits for the first one's), waits until the
// server holds its request (the program is then in the kernel's wait), and
// abandons the run at a deadline. Gives the program's id; `dropped` is how
// long the deadline and the drop of the run took.
asio::awaitable<pid_t> abandon_stuck(const test::HungMount& mount, std::string name,
                                     std::chrono::steady_clock::duration* dropped) {
  const int before = mount.held();
  std::vector<std::string> argv{"/bin/cat", (mount.path() / name).string()};
  auto started = co_await ChildProcess::start(std::move(argv));
  if (!started) co_return -1;
  const pid_t pid = (*started)->pid();
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (int i = 0; i < 3000 && mount.held() == before; ++i) {
    tick.expires_after(10ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
  const auto from = std::chrono::steady_clock::now();
  auto done = co_await async::with_timeout(20ms, (*started)->collect());
  started->reset();
  *dropped = std::chrono::steady_clock::now() - from;
  co_return done || mount.held() == before ? -1 : pid;
}

// A program in an uninterruptible wait does not end at its SIGKILL: the run
// that drops it goes on at once, the program is left to the system (counted
// in a WARN), and it is reaped once the wait ends.
TEST(Process, AnAbandonedProgramThatCannotDieHoldsNothing) {
  test::TempDir dir;
  auto mount = test::HungMount::start(dir.path() / "mnt");
  if (!mount) GTEST_SKIP() << mount.error();
  log::ScopedCapture capture(log::Level::Warn);
  const auto counts_before = platform::child_reaper().counts();
  // Were the drop to wait for the program, this would end the wait at last
  // (and the test would fail instead of hanging).
  std::atomic<bool> past_drop{false};
  std::thread watchdog([&] {
    if (!eventually([&] { return past_drop.load(); }, 20s)) (*mount)->release();
  });
  std::chrono::steady_clock::duration dropped{};
  const pid_t pid = run(abandon_stuck(**mount, "file", &dropped));
  past_drop = true;
  watchdog.join();
  ASSERT_GT(pid, 0);
  EXPECT_LT(dropped, 1s) << "the drop of the run waited for the program";
  EXPECT_TRUE(eventually([&] { return state_of(pid) == 'D'; })) << "state " << state_of(pid);
  EXPECT_TRUE(
      eventually([&] { return platform::child_reaper().counts().stuck_now > counts_before.stuck_now; }));
  EXPECT_TRUE(eventually([&] { return capture.sink().count_containing("did not end when killed") > 0; }));
  EXPECT_EQ(state_of(pid), 'D') << "killed, still there: not reaped while it waits";

  (*mount)->release();
  EXPECT_TRUE(eventually([&] { return state_of(pid) == 0; })) << "reaped once it ended, no zombie";
  EXPECT_TRUE(
      eventually([&] { return platform::child_reaper().counts().stuck_now == counts_before.stuck_now; }));
}

// A program whose file is on a disk that stops answering: its start is
// awaited like any step, so the deadline ends it on time, with the thread
// that runs the wait free all along (one thread runs the test's loop: had the
// start held it, the deadline could not have fired and the watchdog would
// end the wait late). The child left in the kernel is killed, counted and
// reaped once the disk answers; no thread is spent on it.
TEST(Process, AStartOnADiskThatStopsAnsweringEndsAtTheDeadline) {
  test::TempDir dir;
  auto mount = test::HungMount::start(dir.path() / "mnt");
  if (!mount) GTEST_SKIP() << mount.error();
  const auto counts_before = platform::child_reaper().counts();
  const long threads = status_field("Threads:");
  struct Case {
    const char* name;
    std::string program;
    std::string path;  // PATH during the start
  };
  const std::string folder = (*mount)->path().string();
  const Case cases[] = {
      {"a path", folder + "/prog-a", "/bin"},
      {"a name in PATH", "prog-b", folder + ":/bin"},
  };
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    if (!eventually([&] { return done.load(); }, 20s)) (*mount)->release();
  });
  for (const auto& c : cases) {
    ScopedPath path(c.path);
    const auto from = std::chrono::steady_clock::now();
    auto r = run(async::with_timeout(300ms, run_process({c.program})));
    const auto took = std::chrono::steady_clock::now() - from;
    EXPECT_FALSE(r) << c.name << ": the start cannot have ended";
    EXPECT_LT(took, 1300ms) << c.name;
    std::printf("[ start ] %s on a disk that does not answer: abandoned after %.0f ms\n", c.name,
                std::chrono::duration<double, std::milli>(took).count());
  }
  done = true;
  watchdog.join();
  EXPECT_EQ(status_field("Threads:"), threads) << "no thread per start";
  EXPECT_TRUE(eventually([&] { return (*mount)->held() >= 2; })) << "both children wait on the disk";
  EXPECT_TRUE(
      eventually([&] { return platform::child_reaper().counts().stuck_now >= counts_before.stuck_now + 2; }));

  (*mount)->release();
  EXPECT_TRUE(eventually([&] { return platform::child_reaper().counts().held == counts_before.held; }))
      << "reaped once the disk answered";
}

// Many programs that cannot die cost the agent no thread and at most the
// reaper's descriptors, one WARN now and then, and no zombie once they end.
TEST(Process, ManyProgramsThatCannotDieStayBounded) {
  test::TempDir dir;
  auto mount = test::HungMount::start(dir.path() / "mnt");
  if (!mount) GTEST_SKIP() << mount.error();
  log::ScopedCapture capture(log::Level::Warn);
  const auto counts_before = platform::child_reaper().counts();
  const long threads = status_field("Threads:");
  const long descriptors = open_descriptors();
  constexpr int kPrograms = 100;
  std::vector<pid_t> pids;
  for (int i = 0; i < kPrograms; ++i) {
    std::chrono::steady_clock::duration dropped{};
    const pid_t pid = run(abandon_stuck(**mount, "file-" + std::to_string(i), &dropped));
    ASSERT_GT(pid, 0) << i;
    EXPECT_LT(dropped, 1s) << i;
    pids.push_back(pid);
  }
  EXPECT_TRUE(eventually(
      [&] { return platform::child_reaper().counts().stuck_now >= counts_before.stuck_now + kPrograms; },
      30s));
  EXPECT_EQ(status_field("Threads:"), threads);
  EXPECT_LE(open_descriptors(), descriptors + 64) << "the reaper holds at most 64 descriptors";
  // Reported, not once a program.
  EXPECT_LE(capture.sink().count_containing("did not end when killed"), 2u);
  std::printf(
      "[ reaper ] %d programs in an uninterruptible wait: threads %ld -> %ld, descriptors %ld -> %ld\n",
      kPrograms, threads, status_field("Threads:"), descriptors, open_descriptors());

  (*mount)->release();
  for (const pid_t pid : pids) EXPECT_TRUE(eventually([&] { return state_of(pid) == 0; })) << pid;
  EXPECT_TRUE(eventually([&] { return platform::child_reaper().counts().held == counts_before.held; }));
}

// The children of this process that live (zombies left out).
std::vector<pid_t> living_children() {
  std::vector<pid_t> found;
  for (const auto& p : test::process_table()) {
    if (p.parent == ::getpid() && p.state != 'Z') found.push_back(p.pid);
  }
  return found;
}

// The memory a child holds apart from this process, in kB: none while it
// runs in this process's memory, else its private pages (a copy of this
// process made by a fork shows here as the pages either side changed).
long memory_apart_kb(pid_t child) {
  if (::syscall(SYS_kcmp, ::getpid(), child, KCMP_VM, 0, 0) == 0) return 0;
  std::ifstream in("/proc/" + std::to_string(child) + "/smaps_rollup");
  long kb = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:"))
      kb += std::stol(line.substr(line.find(':') + 1));
  }
  return kb;
}

// Starts of programs on a disk that stops answering, each given up once the
// disk holds it: a program whose start is held is not started again until
// that start ends (refused at once, with the program's name), no start loads
// from the disk while it holds kHeldStartsPerDisk (refused at once; a bare
// name whose PATH reaches the disk only after other folders is looked for in
// those first), and the held children share this process's memory instead
// of holding a copy of it, however long the disk hangs and however much
// memory the process uses meanwhile. Programs on the other disks start and
// run all along, each in its turn. The refusals are counted for the WARN of
// programs that did not end; once the disk answers, every child is reaped
// and the program starts again.
TEST(Process, StartsHeldByADiskThatStopsAnsweringAreBounded) {
  test::TempDir dir;
  auto mount = test::HungMount::start(dir.path() / "mnt");
  if (!mount) GTEST_SKIP() << mount.error();
  log::ScopedCapture capture(log::Level::Warn);
  const auto counts_before = platform::child_reaper().counts();
  const std::string folder = (*mount)->path().string();
  const auto program = [&](int i) { return folder + "/prog-" + std::to_string(i); };
  // The memory of a process that has been at work: 50 MB, every page touched.
  std::vector<char> heap(50u << 20, 1);
  constexpr std::size_t kShare = platform::kHeldStartsPerDisk;
  // More programs than the disk's share, all under way when it stops
  // answering.
  constexpr std::size_t kPrograms = kShare + 8;

  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    if (!eventually([&] { return done.load(); }, 60s)) (*mount)->release();
  });
  // All at once, each given up at its deadline once the disk holds it.
  {
    asio::io_context io;
    for (std::size_t i = 0; i < kPrograms; ++i) {
      asio::co_spawn(io, async::with_timeout(500ms, run_process({program(static_cast<int>(i))})),
                     [](std::exception_ptr, auto) {});
    }
    io.run();
  }
  EXPECT_TRUE(eventually([&] { return platform::start_counts().held == kPrograms; }))
      << platform::start_counts().held << " held, " << (*mount)->held() << " requests on the disk";
  EXPECT_EQ(platform::start_counts().most_on_one, kPrograms) << "all charged to the one disk";

  const auto refused = [&](const std::string& name, std::chrono::steady_clock::duration* took) {
    const auto from = std::chrono::steady_clock::now();
    auto r = run(run_process({name}));
    *took = std::max(*took, std::chrono::steady_clock::now() - from);
    return r ? std::string("started") : r.error().display();
  };
  const std::string disk_full =
      std::to_string(kShare) + " starts are held by its disk, the most the agent keeps for one disk";
  std::chrono::steady_clock::duration took{};
  EXPECT_EQ(refused(program(0), &took),
            "Not started: an earlier start of '" + program(0) + "' is still held by its disk");
  EXPECT_EQ(refused(program(1000), &took), "Not started: '" + program(1000) + "'; " + disk_full);
  // Bare names: the disk's folder first refuses at once; after a folder on
  // another disk, a name found there starts and one that is not is refused.
  {
    struct Case {
      std::string path;
      std::string name;
      std::string result;
    };
    const Case cases[] = {
        {folder + ":/bin:/usr/bin", "true", "Not started: 'true'; " + disk_full},
        {"/bin:/usr/bin:" + folder, "true", "started"},
        {"/bin:/usr/bin:" + folder, "no-such-program-here",
         "Not started: 'no-such-program-here'; " + disk_full},
    };
    for (const auto& c : cases) {
      ScopedPath path(c.path);
      EXPECT_EQ(refused(c.name, &took), c.result) << c.path << " " << c.name;
    }
  }

  // The disk goes on hanging while the process works: it builds and drops
  // large tables, tries starts on the disk again and again, and runs a
  // program of another disk every round. Nothing adds up, and the other
  // disk's program runs each time.
  std::size_t attempts = 0;
  std::size_t not_refused = 0;
  std::size_t healthy_runs = 0;
  std::vector<std::string> healthy_failures;
  std::size_t most_children = 0;
  long most_apart_kb = 0;
  const auto until = std::chrono::steady_clock::now() + 5s;
  for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
    std::vector<char> table(50u << 20, static_cast<char>(round));
    heap[static_cast<std::size_t>(round) * 4096 % heap.size()] = static_cast<char>(round);
    for (int i = 0; i < 20; ++i) {
      const std::string text = refused(program(round % 2 == 0 ? i : 1000 + round * 20 + i), &took);
      ++attempts;
      not_refused += !text.starts_with("Not started: ");
    }
    auto healthy = run(async::with_timeout(30s, run_process({"/bin/echo", "alive"})));
    ++healthy_runs;
    if (!healthy || !*healthy || (**healthy).out != "alive\n")
      healthy_failures.push_back(!healthy    ? "timed out"
                                 : !*healthy ? healthy->error().display()
                                             : "wrong output");
    const auto children = living_children();
    most_children = std::max(most_children, children.size());
    long apart = 0;
    for (const pid_t child : children) apart += memory_apart_kb(child);
    most_apart_kb = std::max(most_apart_kb, apart);
    std::this_thread::sleep_for(200ms);
  }
  std::printf(
      "[ held starts ] %zu starts held by the disk; over 5 s with 50 MB in use and 50 MB built and dropped "
      "each round, %zu more starts there: %zu refused (longest %.1f ms); %zu runs of a program on another "
      "disk, %zu failed; children at most %zu, holding %ld kB apart from this process\n",
      kPrograms, attempts, attempts - not_refused, std::chrono::duration<double, std::milli>(took).count(),
      healthy_runs, healthy_failures.size(), most_children, most_apart_kb);
  EXPECT_EQ(not_refused, 0u);
  EXPECT_EQ(healthy_failures, std::vector<std::string>{});
  EXPECT_LT(took, 1s) << "a refusal does not wait";
  // The held ones, and the other disk's program while it runs.
  EXPECT_LE(most_children, kPrograms + 1);
  EXPECT_GE(most_children, kPrograms);
  EXPECT_EQ(most_apart_kb, 0) << "the held children hold no copy of this process";
  EXPECT_EQ(platform::start_counts().held, kPrograms);
  const auto counts = platform::child_reaper().counts();
  EXPECT_GE(counts.refused_program, counts_before.refused_program + 1);
  EXPECT_GE(counts.refused_disk, counts_before.refused_disk + 3);
  EXPECT_EQ(counts.refused_limit, counts_before.refused_limit);
  // (The WARN that reports these counts comes at most once a minute: the
  // tests before this one may have had it.)
  EXPECT_LE(capture.sink().count_containing("did not end when killed"), 1u)
      << "counted, not a record a start";

  (*mount)->release();
  done = true;
  watchdog.join();
  EXPECT_TRUE(eventually([&] { return living_children().empty(); })) << "reaped once the disk answered";
  EXPECT_TRUE(eventually([&] { return platform::start_counts().loading == 0; }));
  EXPECT_TRUE(eventually([&] { return platform::child_reaper().counts().held == counts_before.held; }));
  took = {};
  EXPECT_FALSE(refused(program(0), &took).starts_with("Not started: ")) << "the held start has ended";
}

// Several disks that stop answering, each holding its share: past
// kHeldStartsLimit held in all, every start is refused, whatever its disk,
// until one ends.
TEST(Process, HeldStartsAreBoundedInAll) {
  constexpr std::size_t kShare = platform::kHeldStartsPerDisk;
  constexpr std::size_t kDisks = (platform::kHeldStartsLimit + kShare - 1) / kShare;
  test::TempDir dir;
  std::vector<std::unique_ptr<test::HungMount>> mounts;
  for (std::size_t d = 0; d < kDisks; ++d) {
    auto mount = test::HungMount::start(dir.path() / ("mnt-" + std::to_string(d)));
    if (!mount) GTEST_SKIP() << mount.error();
    mounts.push_back(std::move(*mount));
  }
  const auto counts_before = platform::child_reaper().counts();
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    if (!eventually([&] { return done.load(); }, 60s)) {
      for (auto& m : mounts) m->release();
    }
  });
  {
    asio::io_context io;
    for (std::size_t d = 0; d < kDisks; ++d) {
      for (std::size_t i = 0; i < kShare; ++i) {
        const std::string program = (mounts[d]->path() / ("prog-" + std::to_string(i))).string();
        asio::co_spawn(io, async::with_timeout(500ms, run_process({program})),
                       [](std::exception_ptr, auto) {});
      }
    }
    io.run();
  }
  EXPECT_TRUE(eventually([&] { return platform::start_counts().held == kDisks * kShare; }))
      << platform::start_counts().held;
  EXPECT_EQ(platform::start_counts().most_on_one, kShare);
  auto r = run(run_process({"/bin/echo", "alive"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Not started: '/bin/echo'; " + std::to_string(platform::kHeldStartsLimit) +
                                     " starts are held by their disks, the most the agent keeps");
  EXPECT_EQ(platform::child_reaper().counts().refused_limit, counts_before.refused_limit + 1);

  // One disk answers: its starts end, and programs start again.
  mounts.back()->release();
  EXPECT_TRUE(eventually([&] { return platform::start_counts().held == (kDisks - 1) * kShare; }));
  r = run(run_process({"/bin/echo", "alive"}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->out, "alive\n");

  for (auto& m : mounts) m->release();
  done = true;
  watchdog.join();
  EXPECT_TRUE(eventually([&] { return living_children().empty(); }));
  EXPECT_TRUE(eventually([&] { return platform::start_counts().loading == 0; }));
}

// The disk of a path on a disk that does not answer is told from the mount
// table alone: nothing reaches its server. A mount made while the process
// runs is seen at the next look.
TEST(Process, TheDiskOfAPathIsToldWithoutTouchingIt) {
  test::TempDir dir;
  const auto before = platform::disk_of((dir.path() / "mnt" / "prog").string());
  auto mount = test::HungMount::start(dir.path() / "mnt");
  if (!mount) GTEST_SKIP() << mount.error();
  const std::string folder = (*mount)->path().string();
  const auto from = std::chrono::steady_clock::now();
  const auto disk = platform::disk_of(folder + "/prog");
  EXPECT_LT(std::chrono::steady_clock::now() - from, 1s);
  EXPECT_NE(disk, platform::kUnknownDisk);
  EXPECT_NE(disk, before) << "the new mount is seen";
  EXPECT_EQ(platform::disk_of(folder + "/sub/../prog"), disk);
  EXPECT_EQ(platform::disk_of(folder + "/../mnt-other/prog"), before);
  EXPECT_NE(platform::disk_of("/bin/true"), disk);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ((*mount)->held(), 0) << "nothing asked of the disk";
  (*mount)->release();
  mount->reset();
  EXPECT_EQ(platform::disk_of(folder + "/prog"), before) << "the unmount is seen";
}

TEST(Process, InvalidUtf8IsKeptAsBytes) {
  auto r = run_sh("printf 'a\\377b'");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, (std::string{'a', '\xff', 'b'}));
}

}  // namespace
}  // namespace va::net
