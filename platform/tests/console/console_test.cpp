// Writing to a shared descriptor without waiting: a pipe, a socket or a
// standard stream that nobody drains takes nothing and the call returns at
// once, leaving the descriptor's own mode alone; a pipe that drains gets
// each text whole or not at all, however another writer shares it; the
// program's console lines are dropped and counted where standard output is
// full.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <set>
#include <string>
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

// The program's console writer on its standard output (a pipe put in its
// place for the test): lines it cannot take at once are dropped, counted and
// named in a WARN record; once the reader has drained, a line arrives whole.
TEST(ConsoleLines, AFullStandardOutputDropsAndCountsTheLines) {
  const auto previous = console::set_writer(&write_console_line);
  log::ScopedCapture capture(log::Level::Warn);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fds pipe;
  pipe.other = p[0];
  pipe.write = p[1];
  fill(pipe.write);
  if (HasFatalFailure()) return;

  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(pipe.write, STDOUT_FILENO), STDOUT_FILENO);
  const std::uint64_t before = console::dropped(console::Stream::Out);
  const auto start = Clock::now();
  for (int i = 0; i < 3; ++i) console::write_line(console::Stream::Out, "Bad type for arg method\n");
  const auto took = Clock::now() - start;
  const std::uint64_t after_full = console::dropped(console::Stream::Out);
  const std::string filled = drain(pipe.other);
  console::write_line(console::Stream::Out, "Bad type for arg service\n");
  const std::uint64_t after_drain = console::dropped(console::Stream::Out);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  console::set_writer(previous);

  EXPECT_LT(took, 1s * test::kSanitizerSlowdown);
  EXPECT_EQ(after_full - before, 3u);
  EXPECT_EQ(filled.find("Bad type"), std::string::npos) << "a dropped line reached the pipe";
  EXPECT_EQ(after_drain, after_full);
  EXPECT_EQ(drain(pipe.other), "Bad type for arg service\n");
  const auto entries = capture.sink().entries();
  ASSERT_EQ(entries.size(), 3u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].level, log::Level::Warn);
    EXPECT_EQ(entries[i].target, "console");
    EXPECT_EQ(entries[i].message, "Standard output did not take a line at once, dropped (" +
                                      std::to_string(before + i + 1) + " so far): Bad type for arg method");
  }
}

}  // namespace
}  // namespace va::platform
