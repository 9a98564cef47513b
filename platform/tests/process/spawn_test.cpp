// The platform's start of a program, seen from the program: a group of its
// own, or a session of its own when asked (as the update's hand-over is);
// starts from many threads at once beside threads that allocate. Starts
// held by a disk that stops answering are in net/tests/process.
#include "platform/src/process/spawn.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace va::platform {
namespace {

// Waits until `fd` is readable.
void wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 10000) < 0) {
  }
}

// The state letter of /proc/<pid>/stat, or 0 when there is no such process.
char state_letter(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

std::string read_all(int fd) {
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(Spawn, AGroupOrASessionOfItsOwn) {
  for (const bool new_session : {false, true}) {
    auto child = spawn_child({{"sh", "-c", "echo $$ $(cut -d' ' -f5,6 /proc/$$/stat)"}, new_session});
    ASSERT_TRUE(child) << child.error().message();
    wait_readable(child->start_fd);
    auto state = start_state(child->start_fd);
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(*state, StartState::Started);
    std::istringstream ids(read_all(child->stdout_fd));
    pid_t pid = 0, group = 0, session = 0;
    ids >> pid >> group >> session;
    EXPECT_EQ(pid, child->pid);
    EXPECT_EQ(group, child->pid) << new_session;
    EXPECT_EQ(session == child->pid, new_session) << "session " << session;
    wait_readable(child->pidfd);
    EXPECT_EQ(reap_child(child->pidfd), 0);
    for (int fd : {child->pidfd, child->stdout_fd, child->stderr_fd, child->start_fd}) ::close(fd);
  }
}

// The child runs in this process's memory until its program is loaded:
// starts from several threads at once, while other threads allocate and
// free (a copy of the process would take the allocator's locks), each run
// their program with their own arguments and output, and none is left
// loading once they have ended.
TEST(Spawn, StartsFromManyThreadsBesideAllocatingThreads) {
  constexpr int kThreads = 6;
  constexpr int kStarts = 40;
  std::atomic<bool> done{false};
  std::vector<std::thread> churn;
  for (int i = 0; i < 2; ++i) {
    churn.emplace_back([&] {
      while (!done) {
        std::vector<std::unique_ptr<char[]>> blocks;
        for (int n = 0; n < 256; ++n) blocks.push_back(std::make_unique<char[]>(1 + n * 64));
      }
    });
  }
  std::atomic<int> right{0};
  std::vector<std::thread> starters;
  for (int t = 0; t < kThreads; ++t) {
    starters.emplace_back([&, t] {
      for (int i = 0; i < kStarts; ++i) {
        const std::string word = std::to_string(t) + "-" + std::to_string(i);
        auto child = spawn_child({{"echo", word}, false});
        if (!child) {
          ADD_FAILURE() << child.error().message();
          continue;
        }
        wait_readable(child->start_fd);
        const auto state = start_state(child->start_fd);
        const std::string out = read_all(child->stdout_fd);
        wait_readable(child->pidfd);
        const auto status = reap_child(child->pidfd);
        if (state && *state == StartState::Started && out == word + "\n" && status == 0) {
          ++right;
        } else {
          ADD_FAILURE() << word << ": " << out;
        }
        for (int fd : {child->pidfd, child->stdout_fd, child->stderr_fd, child->start_fd}) ::close(fd);
      }
    });
  }
  for (auto& t : starters) t.join();
  done = true;
  for (auto& t : churn) t.join();
  EXPECT_EQ(right, kThreads * kStarts);
  // Every child has loaded its program (its start pipe said so) and ended.
  const auto counts = start_counts();
  EXPECT_EQ(counts.loading, 0u);
  EXPECT_EQ(counts.held, 0u);
}

// A start that fails in the child gives the system's error and leaves
// nothing loading once the child has ended.
TEST(Spawn, AFailedStartGivesTheErrorAndEnds) {
  auto child = spawn_child({{"/nonexistent/program"}, false});
  ASSERT_TRUE(child) << child.error().message();
  wait_readable(child->start_fd);
  const auto state = start_state(child->start_fd);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), std::errc::no_such_file_or_directory);
  wait_readable(child->pidfd);
  EXPECT_EQ(reap_child(child->pidfd), 127);
  EXPECT_EQ(start_counts().loading, 0u);
  for (int fd : {child->pidfd, child->stdout_fd, child->stderr_fd, child->start_fd}) ::close(fd);
}

// A child given up while still loading that merely does not run (stopped
// here, as one starved of processor time would be) is not held by a disk:
// however long it has been given up, a start of the same program goes on,
// and the counts show nothing held. Only the kernel's uninterruptible wait
// on a disk makes a held start (net/tests/process has those).
TEST(Spawn, AChildThatDoesNotRunIsNotHeldByItsDisk) {
  // The stop must come before the load: tried again when the child was
  // quicker.
  std::optional<SpawnedChild> stopped;
  for (int attempt = 0; attempt < 200 && !stopped; ++attempt) {
    auto child = spawn_child({{"/bin/true"}, false});
    ASSERT_TRUE(child) << child.error().message();
    ::kill(child->pid, SIGSTOP);
    // Stopped once /proc says so; loading while its start has not told.
    for (int i = 0; i < 1000 && state_letter(child->pid) != 'T' && state_letter(child->pid) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (state_letter(child->pid) == 'T' && start_state(child->start_fd) == StartState::Pending) {
      stopped = *child;
      break;
    }
    ::kill(child->pid, SIGKILL);
    ::kill(child->pid, SIGCONT);
    wait_readable(child->pidfd);
    reap_child(child->pidfd);
    for (int fd : {child->pidfd, child->stdout_fd, child->stderr_fd, child->start_fd}) ::close(fd);
  }
  if (!stopped) GTEST_SKIP() << "every child loaded its program before it could be stopped";
  // Given up as the reaper gives a child up (without the kill, which would
  // end it at once), and left well past any time a killed child takes.
  give_up_start(stopped->pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(state_letter(stopped->pid), 'T');
  EXPECT_GE(start_counts().loading, 1u);
  EXPECT_EQ(start_counts().held, 0u) << "a child that does not run is not held by its disk";
  auto again = spawn_child({{"/bin/true"}, false});
  ASSERT_TRUE(again) << again.error().message();
  wait_readable(again->start_fd);
  EXPECT_EQ(start_state(again->start_fd), StartState::Started);
  wait_readable(again->pidfd);
  EXPECT_EQ(reap_child(again->pidfd), 0);
  for (int fd : {again->pidfd, again->stdout_fd, again->stderr_fd, again->start_fd}) ::close(fd);

  ::kill(stopped->pid, SIGKILL);
  ::kill(stopped->pid, SIGCONT);
  wait_readable(stopped->pidfd);
  EXPECT_EQ(reap_child(stopped->pidfd), 128 + SIGKILL);
  for (int fd : {stopped->pidfd, stopped->stdout_fd, stopped->stderr_fd, stopped->start_fd}) ::close(fd);
}

// The start gives what posix_spawnp gives in the same process, program by
// program: the exit status of one that runs, the error of one that does
// not. Run also where clone3 is refused (the test's "_without_clone3" run),
// where the C library falls back to clone and so must the start.
TEST(Spawn, AnswersAsPosixSpawnpDoes) {
  struct Case {
    std::vector<std::string> argv;
    int status;  // the exit status when started
    int error;   // 0: started
  };
  const Case cases[] = {
      {{"/bin/true"}, 0, 0},
      {{"true"}, 0, 0},
      {{"sh", "-c", "exit 3"}, 3, 0},
      {{"no-such-program-here"}, 0, ENOENT},
      {{"/nonexistent/program"}, 0, ENOENT},
      {{"/etc"}, 0, EACCES},
      {{"/etc/passwd"}, 0, EACCES},
  };
  for (const auto& c : cases) {
    const std::string what = c.argv[0];
    std::vector<char*> argv;
    for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawn_error = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    ASSERT_EQ(spawn_error, c.error) << what << ": posix_spawnp " << std::strerror(spawn_error);
    if (spawn_error == 0) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status)
          << what << ": posix_spawnp " << status;
    }

    auto child = spawn_child({c.argv, false});
    ASSERT_TRUE(child) << what << ": " << child.error().message();
    wait_readable(child->start_fd);
    const auto state = start_state(child->start_fd);
    if (c.error == 0) {
      EXPECT_TRUE(state && *state == StartState::Started) << what;
    } else {
      ASSERT_FALSE(state) << what;
      EXPECT_EQ(state.error(), std::error_code(c.error, std::generic_category())) << what;
      // The text a script and an item get.
      EXPECT_EQ(state.error().message(), std::strerror(c.error)) << what;
    }
    wait_readable(child->pidfd);
    EXPECT_EQ(reap_child(child->pidfd), c.error == 0 ? c.status : 127) << what;
    for (int fd : {child->pidfd, child->stdout_fd, child->stderr_fd, child->start_fd}) ::close(fd);
  }
  EXPECT_EQ(start_counts().loading, 0u);
}

}  // namespace
}  // namespace va::platform
