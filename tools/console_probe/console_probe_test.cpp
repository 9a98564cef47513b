// The program's own lines where the agent may be started: on a pipe or a
// terminal that another user made (through sudo -u, setpriv, a container
// runtime) and with /proc hidden, the lines arrive whole, long ones
// included; on a pipe nobody reads they are dropped and counted in records,
// and the program's end does not wait for a reader. The probe uses the
// agent's console writer; the other user is nobody (65534), /proc is hidden
// under an empty file system in a mount namespace of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/support/child.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string probe_path() {
  const char* dir = std::getenv("VA_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/tools/console_probe/console_probe";
}

enum class Kind { Pipe, Terminal, FullPipe, PanicOnTerminal };

struct Case {
  const char* name;
  Kind kind;
  bool other_user;
  bool hide_proc;
};

struct ProbeRun {
  std::string received;  // what reached the stream
  std::string report;    // the probe's account, from its other stream
  int status = -1;
  Clock::duration took{};
};

// The probe with its standard output on `out_fd` (closed here once the probe
// has it) and its account in a file; what the reader end `in_fd` gives is
// read until the probe's end.
ProbeRun run_probe(const Case& c, int out_fd, int in_fd, const std::string& lines, const std::string& length,
                   const std::filesystem::path& report_file) {
  std::vector<std::string> argv;
  if (c.hide_proc) {
    argv = {
        "unshare", "-m", "--propagation", "private", "sh", "-c", "mount -t tmpfs none /proc && exec \"$@\"",
        "sh"};
  }
  if (c.other_user) {
    for (const char* a : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"})
      argv.emplace_back(a);
  }
  if (c.kind == Kind::PanicOnTerminal) {
    argv.push_back(probe_path());
    argv.emplace_back("panic");
  } else {
    for (const std::string& a : {probe_path(), std::string("out"), lines, length, std::string("2000")}) {
      argv.push_back(a);
    }
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  const int report_fd = ::open(report_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // A fatal failure's report goes to standard error: the stream under test.
  const bool panic = c.kind == Kind::PanicOnTerminal;
  posix_spawn_file_actions_adddup2(&actions, out_fd, panic ? STDERR_FILENO : STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, report_fd, panic ? STDOUT_FILENO : STDERR_FILENO);
  ProbeRun run;
  pid_t pid = -1;
  const auto start = Clock::now();
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_fd);
  ::close(report_fd);
  if (spawned != 0) return run;

  std::thread reader([&] {
    if (c.kind == Kind::FullPipe) return;  // nobody reads it
    char buf[65536];
    for (ssize_t n; (n = ::read(in_fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
      if (n > 0) run.received.append(buf, static_cast<std::size_t>(n));
    }
  });
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.took = Clock::now() - start;
  if (c.kind == Kind::FullPipe) {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
    char buf[65536];
    for (ssize_t n; (n = ::read(in_fd, buf, sizeof buf)) > 0;)
      run.received.append(buf, static_cast<std::size_t>(n));
  }
  reader.join();
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.report = va::test::read_file(report_file);
  return run;
}

std::string expected_lines(int lines, std::size_t length) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.append(length - 1 - line.size(), 'x');
    out += line + '\n';
  }
  return out;
}

TEST(ConsoleProbe, TheLinesArriveWhereverTheAgentRunsAndNeverWait) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user and a mount namespace need root";
  ASSERT_TRUE(std::filesystem::exists(probe_path())) << probe_path();
  const Case cases[] = {
      {"a pipe", Kind::Pipe, false, false},
      {"another user's pipe", Kind::Pipe, true, false},
      {"a pipe, /proc hidden", Kind::Pipe, false, true},
      {"another user's pipe, /proc hidden", Kind::Pipe, true, true},
      {"a terminal", Kind::Terminal, false, false},
      {"another user's terminal", Kind::Terminal, true, false},
      {"another user's terminal, /proc hidden", Kind::Terminal, true, true},
      {"a full pipe", Kind::FullPipe, false, false},
      {"another user's full pipe, /proc hidden", Kind::FullPipe, true, true},
      {"a fatal failure's report on another user's terminal", Kind::PanicOnTerminal, true, false},
  };
  va::test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sanitizers' run-time reads /proc as the program starts.
    if (c.hide_proc && va::test::kSanitizedBuild) continue;
    int out_fd = -1;
    int in_fd = -1;
    if (c.kind == Kind::Terminal || c.kind == Kind::PanicOnTerminal) {
      in_fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(in_fd, 0);
      ASSERT_EQ(::grantpt(in_fd), 0);
      ASSERT_EQ(::unlockpt(in_fd), 0);
      out_fd = ::open(::ptsname(in_fd), O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(out_fd, 0);
      termios t{};
      ASSERT_EQ(::tcgetattr(out_fd, &t), 0);
      ::cfmakeraw(&t);  // the bytes as written, no CR added
      ASSERT_EQ(::tcsetattr(out_fd, TCSANOW, &t), 0);
    } else {
      int p[2];
      ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
      in_fd = p[0];
      out_fd = p[1];
      if (c.kind == Kind::FullPipe) {
        ::fcntl(out_fd, F_SETFL, O_NONBLOCK);
        const std::string block(4096, 'f');
        while (::write(out_fd, block.data(), block.size()) > 0) {
        }
        ::fcntl(out_fd, F_SETFL, 0);
      }
    }
    // Three lines, each longer than a pipe takes at once; on a full pipe,
    // more than the writer's queue holds.
    const bool full = c.kind == Kind::FullPipe;
    const int lines = full ? 2000 : 3;
    const std::size_t length = full ? 100 : 20000;
    const ProbeRun run =
        run_probe(c, out_fd, in_fd, std::to_string(lines), std::to_string(length), dir.path() / "report");
    ::close(in_fd);
    if (c.kind == Kind::PanicOnTerminal) {
      EXPECT_EQ(run.status, 101);
      EXPECT_EQ(run.received, "PANIC\n\na test failure\n\n");
      continue;
    }
    EXPECT_EQ(run.status, 0) << run.report;
    // The end never waits on the reader: the flush's bound (2 s) is the
    // most it may take, with room for a busy machine starting the probe.
    EXPECT_LT(run.took, 6s);
    if (!full) {
      EXPECT_EQ(run.received, expected_lines(lines, length));
      EXPECT_NE(run.report.find("flushed yes\ndropped 0\n"), std::string::npos) << run.report;
      continue;
    }
    EXPECT_EQ(run.received.find("line"), std::string::npos) << "a line reached a pipe nobody reads";
    EXPECT_NE(run.report.find("flushed no\n"), std::string::npos) << run.report;
    // Every line that did not fit in the queue is counted, and the records
    // together tell them all.
    const auto at = run.report.find("dropped ");
    ASSERT_NE(at, std::string::npos) << run.report;
    const unsigned long dropped = std::stoul(run.report.substr(at + 8));
    // Those the queue held when the end's flush gave up included.
    EXPECT_EQ(dropped, 2000u);
    unsigned long told = 0;
    std::size_t records = 0;
    const std::string mark = "WARN console: Standard output did not take ";
    for (auto pos = run.report.find(mark); pos != std::string::npos; pos = run.report.find(mark, pos + 1)) {
      told += std::stoul(run.report.substr(pos + mark.size()));
      ++records;
    }
    EXPECT_EQ(told, dropped) << run.report;
    EXPECT_GE(records, 1u);
    EXPECT_LE(records, 4u) << run.report;  // one a second at most, and one at the end
  }
}

}  // namespace
