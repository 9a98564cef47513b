// Writing to a shared descriptor without waiting: a pipe, a socket or a
// standard stream that nobody drains takes nothing and the call returns at
// once, leaving the descriptor's own mode alone; a pipe that drains gets
// each text whole or not at all, however another writer shares it; the
// program's console lines are dropped and counted where standard output is
// full.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/src/console/console.hpp"
#include "core/src/log/log.hpp"
#include "platform/src/console/console.hpp"
#include "platform/src/files/files.hpp"
#include "platform/tests/support/child.hpp"

namespace va::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Fds {
  int write = -1;
  int other = -1;  // the reading end or the peer, -1 when closed
  ~Fds() {
    if (write >= 0) ::close(write);
    if (other >= 0) ::close(other);
  }
};

// Fills `fd` (a pipe's writing end or a socket) until it takes no more, then
// gives it back its blocking mode.
void fill(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ASSERT_EQ(::fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
  const std::string block(65536, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(::fcntl(fd, F_SETFL, flags), 0);
}

std::string drain(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::fcntl(fd, F_SETFL, flags);
  return out;
}

TEST(WriteWithoutWaiting, WhereNothingIsTakenReturnsAtOnceOrAtItsWait) {
  // Writing into a pipe whose reader is gone must not kill the process.
  std::signal(SIGPIPE, SIG_DFL);
  struct Case {
    const char* name;
    std::function<void(Fds&)> make;
    std::chrono::milliseconds wait;
    bool waits;  // whether the call is expected to use its wait
  };
  auto full_pipe = [](Fds& f) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    f.other = p[0];
    f.write = p[1];
    fill(f.write);
  };
  auto gone_pipe = [](Fds& f) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);
    f.write = p[1];
  };
  auto full_socket = [](Fds& f) {
    int s[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    f.write = s[0];
    f.other = s[1];
    fill(f.write);
  };
  const Case cases[] = {
      {"a full pipe", full_pipe, 0ms, false},
      {"a full pipe, with a wait", full_pipe, 150ms, true},
      {"a pipe whose reader is gone", gone_pipe, 150ms, false},
      {"a full socket", full_socket, 0ms, false},
      {"a full socket, with a wait", full_socket, 150ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fds fds;
    c.make(fds);
    if (HasFatalFailure()) return;
    const int flags = ::fcntl(fds.write, F_GETFL);
    const auto start = Clock::now();
    EXPECT_EQ(write_without_waiting(fds.write, "Bad type for arg method\n", c.wait), 0u);
    const auto took = Clock::now() - start;
    if (c.waits) {
      EXPECT_GE(took, c.wait);
    }
    EXPECT_LT(took, c.wait + 2s * test::kSanitizerSlowdown);
    // The shared description keeps its blocking mode.
    EXPECT_EQ(::fcntl(fds.write, F_GETFL), flags);
  }
  std::signal(SIGPIPE, SIG_IGN);
}

TEST(WriteWithoutWaiting, AFileAndAPipeWithRoomTakeTheWholeText) {
  char name[] = "/tmp/va-console-XXXXXX";
  Fds file;
  file.write = ::mkstemp(name);
  ASSERT_GE(file.write, 0);
  ::unlink(name);
  const std::string text(3 * PIPE_BUF, 'x');  // more than a pipe takes at once atomically
  EXPECT_EQ(write_without_waiting(file.write, text), text.size());

  Fds pipe;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pipe.other = p[0];
  pipe.write = p[1];
  EXPECT_EQ(write_without_waiting(pipe.write, text), text.size());
  EXPECT_EQ(drain(pipe.other), text);
}

// Lines of every length up to PIPE_BUF from four threads, into a pipe that a
// reader drains while another writer pours large blocking writes into it (as
// a script's prints do): every line that was written arrives whole, and none
// that was not arrives at all, not even in part.
TEST(WriteWithoutWaiting, APipeGetsEachLineWholeOrNotAtAll) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fds fds;
  fds.other = p[0];
  fds.write = p[1];
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds.other, buf, sizeof buf)) > 0;) {
      received.append(buf, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(50us);
    }
  });
  std::atomic<bool> lines_done{false};
  std::thread other([&] {
    const std::string chunk(100'000, '#');
    while (!lines_done.load()) {
      std::string_view rest = chunk;
      while (!rest.empty()) {
        ssize_t n = ::write(fds.write, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  std::mutex mutex;
  std::multiset<std::string> written;
  std::size_t dropped = 0;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        const std::size_t length = 1 + (static_cast<std::size_t>(i) * 613 + t * 97) % (PIPE_BUF - 16);
        std::string line =
            std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(length, 'a' + t) + "\n";
        if (line.size() > PIPE_BUF) line = line.substr(line.size() - PIPE_BUF);
        const std::size_t n = write_without_waiting(fds.write, line);
        std::lock_guard lock(mutex);
        if (n == line.size()) {
          written.insert(line.substr(0, line.size() - 1));
        } else {
          EXPECT_EQ(n, 0u) << "a line cut short";
          ++dropped;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  lines_done = true;
  other.join();
  ::close(fds.write);
  fds.write = -1;
  reader.join();

  std::string lines;
  for (char c : received) {
    if (c != '#') lines += c;
  }
  std::multiset<std::string> got;
  for (std::size_t start = 0, end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1) {
    got.insert(lines.substr(start, end - start));
  }
  EXPECT_TRUE(lines.empty() || lines.back() == '\n') << "a part of a line at the end";
  EXPECT_EQ(got, written);
  EXPECT_GT(written.size(), 0u);
  std::printf("[ counts ] %zu lines written whole, %zu dropped\n", written.size(), dropped);
}

// errno is as it was on every path, whatever the write met; a pipe whose
// reader has gone raises no SIGPIPE that would end the process.
TEST(WriteWithoutWaiting, KeepsErrnoOnEveryPath) {
  std::signal(SIGPIPE, SIG_DFL);
  struct Case {
    const char* name;
    std::function<void(Fds&)> make;
  };
  auto socket_pair = [](Fds& f) {
    int s[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    f.write = s[0];
    f.other = s[1];
  };
  auto pipe_pair = [](Fds& f) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    f.other = p[0];
    f.write = p[1];
  };
  auto terminal = [](Fds& f) {
    f.other = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(f.other, 0);
    ASSERT_EQ(::grantpt(f.other), 0);
    ASSERT_EQ(::unlockpt(f.other), 0);
    f.write = ::open(::ptsname(f.other), O_RDWR | O_NOCTTY);
    ASSERT_GE(f.write, 0);
  };
  const Case cases[] = {
      {"a socket whose peer has gone",
       [&](Fds& f) {
         socket_pair(f);
         ::close(f.other);
         f.other = -1;
       }},
      {"a full socket",
       [&](Fds& f) {
         socket_pair(f);
         fill(f.write);
       }},
      {"a pipe with room", pipe_pair},
      {"a full pipe",
       [&](Fds& f) {
         pipe_pair(f);
         fill(f.write);
       }},
      {"a pipe whose reader has gone",
       [&](Fds& f) {
         pipe_pair(f);
         ::close(f.other);
         f.other = -1;
       }},
      {"a closed descriptor",
       [&](Fds& f) {
         pipe_pair(f);
         ::close(f.write);
       }},
      {"a terminal", terminal},
      {"a regular file",
       [&](Fds& f) {
         char name[] = "/tmp/va-console-XXXXXX";
         f.write = ::mkstemp(name);
         ASSERT_GE(f.write, 0);
         ::unlink(name);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fds fds;
    c.make(fds);
    if (HasFatalFailure()) break;
    for (int i = 0; i < 20; ++i) {
      errno = EDOM;
      (void)write_without_waiting(fds.write, "Bad type for arg method\n");
      EXPECT_EQ(errno, EDOM) << "call " << i;
    }
    if (std::string_view(c.name) == "a closed descriptor") fds.write = -1;
  }
  std::signal(SIGPIPE, SIG_IGN);
}

// A pipe that cannot be opened anew (another user made it, or /proc is not
// there): written from a pipe of our own by a splice that never waits. Run
// in a child, as another user or with an empty /proc in a mount namespace
// of its own; it tells each failed check by a bit of its exit status.
TEST(WriteWithoutWaiting, APipeThatCannotBeOpenedAnewIsStillWrittenWithoutWaiting) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user and a mount namespace need root";
  for (const bool other_user : {true, false}) {
    SCOPED_TRACE(other_user ? "another user's pipe" : "/proc hidden");
    int room[2];
    int full[2];
    int gone[2];
    ASSERT_EQ(::pipe(room), 0);
    ASSERT_EQ(::pipe(full), 0);
    ASSERT_EQ(::pipe(gone), 0);
    fill(full[1]);
    ::close(gone[0]);
    const std::string line = "Bad type for arg method\n";
    const std::string long_text(3 * PIPE_BUF, 'l');
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::signal(SIGPIPE, SIG_DFL);
      if (other_user) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(100);
      } else if (::unshare(CLONE_NEWNS) != 0 ||
                 ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
        ::_exit(101);
      }
      int failed = 0;
      auto check = [&](int bit, bool ok) {
        if (!ok) failed |= 1 << bit;
      };
      const auto start = Clock::now();
      errno = EDOM;
      check(0, write_without_waiting(room[1], line) == line.size());
      check(1, write_without_waiting(room[1], long_text) == long_text.size());
      check(2, write_without_waiting(full[1], line) == 0);
      check(3, write_without_waiting(full[1], std::string_view(long_text).substr(0, PIPE_BUF)) == 0);
      check(4, write_without_waiting(gone[1], line) == 0);
      check(5, errno == EDOM);
      check(6, Clock::now() - start < 1s);
      ::_exit(failed);
    }
    ::close(gone[1]);
    ::close(full[1]);
    ::close(room[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
    EXPECT_EQ(drain(room[0]), line + long_text);
    EXPECT_EQ(drain(full[0]).find("Bad"), std::string::npos) << "a part of a line reached the full pipe";
    ::close(room[0]);
    ::close(full[0]);
  }
}

// Standard output put on a pipe for the test (the writer writes to whatever
// descriptor 1 is), given back at the end.
class StandardOutputOnAPipe {
 public:
  StandardOutputOnAPipe() {
    int p[2];
    if (::pipe(p) != 0) return;
    fds_.other = p[0];
    fds_.write = p[1];
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds_.write, STDOUT_FILENO);
  }
  ~StandardOutputOnAPipe() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  int write_end() const { return fds_.write; }
  int read_end() const { return fds_.other; }
  // Reads everything until the pipe's end (once give_back has run), slowly.
  void start_reading(std::chrono::microseconds pause = 0us) {
    reader_ = std::thread([this, pause] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fds_.other, buf, sizeof buf)) > 0;) {
        received_.append(buf, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(pause);
      }
    });
  }
  // Gives descriptor 1 back and closes the pipe's writing end: the reader
  // comes to its end.
  std::string give_back() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(fds_.write);
    fds_.write = -1;
    if (reader_.joinable()) reader_.join();
    return received_;
  }

 private:
  Fds fds_;
  int saved_ = -1;
  std::thread reader_;
  std::string received_;
};

std::string numbered_line(int i, std::size_t length) {
  std::string line = "line " + std::to_string(i) + " ";
  line.append(length - 1 - line.size(), 'x');
  return line + '\n';
}

std::uint64_t told_in(const std::vector<log::CaptureSink::Entry>& entries, std::string_view stream) {
  std::uint64_t told = 0;
  const std::string mark = std::string(stream) + " did not take ";
  for (const auto& e : entries) {
    EXPECT_EQ(e.level, log::Level::Warn);
    EXPECT_EQ(e.target, "console");
    if (const auto at = e.message.find(mark); at != std::string::npos) {
      told += std::stoull(e.message.substr(at + mark.size()));
    }
  }
  return told;
}

// Standard output full: the lines that do not fit in the writer's queue are
// dropped and counted at once, in records with a count (not one per line); once a
// reader comes, the queued lines arrive whole and in order.
TEST(ConsoleWriter, AFullStandardOutputDropsAndCountsWithoutWaiting) {
  start_console_writer();
  ASSERT_TRUE(flush_console_writer(10s));
  log::ScopedCapture capture(log::Level::Warn);
  StandardOutputOnAPipe out;
  fill(out.write_end());
  if (HasFatalFailure()) return;

  const std::uint64_t before = console::dropped(console::Stream::Out);
  const int lines = 2000;
  const auto start = Clock::now();
  for (int i = 0; i < lines; ++i) console::write_line(console::Stream::Out, numbered_line(i, 100));
  const auto took = Clock::now() - start;
  const std::uint64_t dropped = console::dropped(console::Stream::Out) - before;

  out.start_reading();
  EXPECT_TRUE(flush_console_writer(30s));
  std::string received = out.give_back();
  EXPECT_LT(took, 1s * test::kSanitizerSlowdown);
  EXPECT_GE(dropped, static_cast<std::uint64_t>(lines - kConsoleQueueBytes / 100));
  received.erase(0, received.find_first_not_of('f'));
  // What arrived is the first lines, whole, in order; the rest were counted.
  std::string expected;
  for (int i = 0; i < lines - static_cast<int>(dropped); ++i) expected += numbered_line(i, 100);
  EXPECT_EQ(received, expected);
  const auto entries = capture.sink().entries();
  // The first drop's record at once; those after it within its second at
  // the flush.
  EXPECT_LE(entries.size(), 2u);
  EXPECT_EQ(told_in(entries, "Standard output"), dropped);
}

// A line longer than a pipe takes at once, begun while the pipe has little
// room: the writer finishes it before the next line begins, whatever the
// reader's pace.
TEST(ConsoleWriter, ALineTheStreamTakesInPartsIsFinishedBeforeTheNext) {
  start_console_writer();
  ASSERT_TRUE(flush_console_writer(10s));
  StandardOutputOnAPipe out;
  fill(out.write_end());
  if (HasFatalFailure()) return;
  const std::string long_line = numbered_line(1, 20000);
  console::write_line(console::Stream::Out, long_line);
  console::write_line(console::Stream::Out, "next\n");
  out.start_reading(200us);
  EXPECT_TRUE(flush_console_writer(30s));
  std::string received = out.give_back();
  received.erase(0, received.find_first_not_of('f'));
  EXPECT_EQ(received, long_line + "next\n");
}

// Lines dropped within a second of the last record are told once that
// second has passed, though no further line comes and the writer is held by
// a stream nobody reads.
TEST(ConsoleWriter, DropsAfterARecordAreToldWithinAboutASecond) {
  start_console_writer();
  ASSERT_TRUE(flush_console_writer(10s));
  log::ScopedCapture capture(log::Level::Warn);
  StandardOutputOnAPipe out;
  fill(out.write_end());
  if (HasFatalFailure()) return;
  const std::uint64_t before = console::dropped(console::Stream::Out);
  // The first drop has its record at once, or within a second of a record
  // an earlier test made; those after it wait for their second.
  for (int i = 0; i < 1000; ++i) console::write_line(console::Stream::Out, numbered_line(i, 100));
  const std::uint64_t dropped = console::dropped(console::Stream::Out) - before;
  ASSERT_GT(dropped, 1u);
  const auto deadline = Clock::now() + 10s;
  while (told_in(capture.sink().entries(), "Standard output") < dropped && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(told_in(capture.sink().entries(), "Standard output"), dropped);
  EXPECT_LE(capture.sink().entries().size(), 2u);
  out.start_reading();
  EXPECT_TRUE(flush_console_writer(30s));
  out.give_back();
}

}  // namespace
}  // namespace va::platform
