// The look-up of a program against what its start then does: on a healthy
// disk, a name the look-up finds is one the start loads, and a name it calls
// missing is one the start refuses with the same error, as the C library's
// PATH search (execvp) refuses it too.
#include "platform/src/process/lookup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/src/process/spawn.hpp"
#include "platform/tests/support/child.hpp"

namespace va::platform {
namespace {

namespace fs = std::filesystem;

// 0 when the start loads the program, else its error.
int start_error(const std::string& name) {
  auto child = spawn_child({{name}, false});
  if (!child) return child.error().value();
  pollfd p{child->start_fd, POLLIN, 0};
  while (::poll(&p, 1, 10000) < 0) {
  }
  auto state = start_state(child->start_fd);
  pollfd exited{child->pidfd, POLLIN, 0};
  while (::poll(&exited, 1, 10000) < 0) {
  }
  reap_child(child->pidfd);
  for (int fd : {child->pidfd, child->stdout_fd, child->stderr_fd, child->start_fd}) ::close(fd);
  if (!state) return state.error().value();
  return 0;
}

// 0 when execvp loads the program, else its error: in a child of its own.
int execvp_error(const std::string& name) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    char* const argv[] = {const_cast<char*>(name.c_str()), nullptr};
    ::execvp(name.c_str(), argv);
    const int error = errno;
    [[maybe_unused]] auto n = ::write(fds[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(fds[1]);
  int error = 0;
  const auto n = ::read(fds[0], &error, sizeof error);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return n == sizeof error ? error : 0;
}

void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

// PATH for one case, put back after it.
class PathFor {
 public:
  explicit PathFor(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    if (value) ::setenv("PATH", value->c_str(), 1);
  }
  ~PathFor() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
  }

 private:
  std::optional<std::string> old_;
};

TEST(ProgramLookup, AgreesWithTheStartAndWithExecvp) {
  test::TempDir dir;
  const fs::path a = dir.path() / "a";
  const fs::path b = dir.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  const auto runs = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
  const auto reads = fs::perms::owner_read | fs::perms::owner_write;
  write_file(b / "tool", "#!/bin/sh\nexit 0\n", runs);
  write_file(a / "tool", "not a program\n", reads);  // found first, may not be run
  write_file(a / "plain", "not a program\n", reads);
  write_file(b / "null", "#!/bin/sh\nexit 0\n", runs);  // /dev/null is found first
  fs::create_directories(a / "folder");
  fs::create_symlink("loop", dir.path() / "loop");
  const std::string folders = a.string() + ":" + b.string();

  struct Case {
    const char* what;
    std::string name;
    std::optional<std::string> path;  // PATH for the case; nullopt leaves it
    int error;                        // 0: found
  };
  const Case cases[] = {
      {"a program by its path", "/bin/true", std::nullopt, 0},
      {"a program by its name", "true", std::nullopt, 0},
      {"no such path", "/nonexistent/prog", std::nullopt, ENOENT},
      {"no such name", "no-such-program-here", std::nullopt, ENOENT},
      {"an empty name", "", std::nullopt, ENOENT},
      {"a file that may not be run, by its path", (a / "plain").string(), std::nullopt, EACCES},
      {"a folder, by its path", (a / "folder").string(), std::nullopt, EACCES},
      {"a path through a file", (b / "tool").string() + "/", std::nullopt, ENOTDIR},
      {"a symbolic link to itself", (dir.path() / "loop").string(), std::nullopt, ELOOP},
      {"a name that may not be run", "plain", folders, EACCES},
      {"a folder's name", "folder", folders, EACCES},
      {"refused first, found later on PATH", "tool", folders, 0},
      {"a PATH entry that is a file", "tool", (b / "tool").string() + ":" + b.string(), 0},
      {"on no folder of PATH", "tool", "/nonexistent:" + (dir.path() / "c").string(), ENOENT},
      {"refused, then not found", "plain", folders + ":/nonexistent", EACCES},
      // PATH folders on other disks (/proc and /dev are file systems of
      // their own), each asked in turn.
      {"not on a first disk, found on the next", "true", "/proc:/usr/bin:/bin", 0},
      {"refused on one disk, not found on another", "plain", a.string() + ":/proc", EACCES},
      {"refused on one disk, found on another", "null", "/dev:" + b.string(), 0},
      {"not on either disk", "no-such-program-here", "/proc:" + a.string(), ENOENT},
  };
  for (const auto& c : cases) {
    PathFor path(c.path);
    const auto found = look_up_program(c.name, std::chrono::seconds(5));
    if (c.error == 0) {
      EXPECT_EQ(found.answer, ProgramLookup::Answer::Found) << c.what << ": " << found.error.message();
    } else {
      EXPECT_EQ(found.answer, ProgramLookup::Answer::Missing) << c.what;
      EXPECT_EQ(found.error, std::error_code(c.error, std::generic_category()))
          << c.what << ": " << found.error.message();
    }
    EXPECT_EQ(start_error(c.name), c.error) << c.what;
    if (!c.name.empty()) {
      EXPECT_EQ(execvp_error(c.name), c.error) << c.what;
    }
  }
}

// Texts as scripts get them.
TEST(ProgramLookup, ErrorTextsAreTheSystems) {
  EXPECT_EQ(look_up_program("/nonexistent/prog", std::chrono::seconds(5)).error.message(),
            "No such file or directory");
  EXPECT_EQ(look_up_program("/etc", std::chrono::seconds(5)).error.message(), "Permission denied");
}

// Look-ups from many threads at once, of programs on one disk and on
// another: each waits its turn on its disk and gets its answer; none goes
// without one because another was under way.
TEST(ProgramLookup, LookUpsAtOnceEachGetTheirAnswer) {
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name =
            (i % 2 == 0 ? "/nonexistent/prog-" : "/proc/no-such-prog-") + std::to_string(t);
        const auto found = look_up_program(name, std::chrono::seconds(5));
        answered += found.answer == ProgramLookup::Answer::Missing &&
                    found.error == std::errc::no_such_file_or_directory;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered, kThreads * kEach);
}

}  // namespace
}  // namespace va::platform
