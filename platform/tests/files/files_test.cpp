// Atomic replacement (contents, modes, what a failure leaves behind, two
// writers at once), the copy built on it, reading with a limit, creating
// with an exact mode, and the owned descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/src/files/files.hpp"
#include "platform/src/files/unique_fd.hpp"
#include "platform/tests/support/child.hpp"

namespace va::platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  static std::string contents(const fs::path& path) { return test::read_file(path); }
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Every name in the folder, so that a leftover temporary file shows.
  std::vector<std::string> names() const { return test::file_names(dir_); }

  test::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

TEST_F(FilesTest, ReplaceWritesContentsAndExactMode) {
  const auto path = dir_ / "agent.cfg";
  const mode_t old_umask = ::umask(077);
  EXPECT_FALSE(replace_file(path, 0640, "first\n"));
  ::umask(old_umask);
  EXPECT_EQ(contents(path), "first\n");
  EXPECT_EQ(mode_of(path), 0640u);  // not narrowed by the umask
  bool renamed = false;
  EXPECT_FALSE(replace_file(
      path, 0600, [](int fd) { return write_all(fd, std::string_view("second")); }, &renamed));
  EXPECT_TRUE(renamed);
  EXPECT_EQ(contents(path), "second");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"agent.cfg"});
}

TEST_F(FilesTest, FailuresLeaveTheOldFileAndNoTemporary) {
  const auto path = dir_ / "keys";
  ASSERT_FALSE(replace_file(path, 0600, "old"));
  struct Case {
    const char* what;
    fs::path target;
    std::function<std::error_code(int)> fill;
    std::errc expected;
  };
  fs::create_directories(dir_ / "folder" / "inside");
  const Case cases[] = {
      {"the writer fails", path,
       [](int fd) {
         (void)write_all(fd, std::string_view("half"));
         return std::make_error_code(std::errc::no_space_on_device);
       },
       std::errc::no_space_on_device},
      {"the rename fails (a folder is in the way)", dir_ / "folder", [](int) { return std::error_code(); },
       std::errc::is_a_directory},
      {"the folder is missing", dir_ / "missing" / "file", [](int) { return std::error_code(); },
       std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    bool renamed = true;
    auto ec = replace_file(c.target, 0600, c.fill, &renamed);
    EXPECT_TRUE(ec == c.expected) << c.what << ": " << ec.message();
    EXPECT_FALSE(renamed) << c.what;
    EXPECT_EQ(contents(path), "old") << c.what;
    EXPECT_EQ(names(), (std::vector<std::string>{"folder", "keys"})) << c.what;
  }
}

TEST_F(FilesTest, TwoWritersAtOnceLeaveOneWholeFile) {
  const auto path = dir_ / "ssh_known_hosts";
  const std::string a(64 * 1024, 'a');
  const std::string b(48 * 1024, 'b');
  ASSERT_FALSE(replace_file(path, 0600, a));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  auto writer = [&](const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (replace_file(path, 0600, text)) ++failures;
    }
  };
  std::thread reader([&] {
    while (!stop) {
      const std::string seen = contents(path);
      if (seen != a && seen != b) ++failures;
    }
  });
  std::thread first(writer, a);
  std::thread second(writer, b);
  first.join();
  second.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  const std::string last = contents(path);
  EXPECT_TRUE(last == a || last == b);
  EXPECT_EQ(names(), std::vector<std::string>{"ssh_known_hosts"});
}

TEST_F(FilesTest, CopyKeepsContentsAndMode) {
  const auto from = dir_ / "varagent.update";
  ASSERT_FALSE(replace_file(from, 0751, std::string(3 << 20, 'x')));  // larger than one read
  bool renamed = false;
  EXPECT_FALSE(copy_file_atomically(from, dir_ / "varagent", &renamed));
  EXPECT_TRUE(renamed);
  EXPECT_EQ(contents(dir_ / "varagent"), contents(from));
  EXPECT_EQ(mode_of(dir_ / "varagent"), 0751u);

  renamed = true;
  EXPECT_EQ(copy_file_atomically(dir_ / "missing", dir_ / "to", &renamed),
            std::errc::no_such_file_or_directory);
  EXPECT_FALSE(renamed);
  fs::create_directory(dir_ / "folder");
  EXPECT_EQ(copy_file_atomically(dir_ / "folder", dir_ / "to"), std::errc::is_a_directory);
  EXPECT_FALSE(fs::exists(dir_ / "to"));
}

TEST_F(FilesTest, ReadWithLimitAndMode) {
  const auto path = dir_ / "f";
  ASSERT_FALSE(replace_file(path, 0600, std::string(5000, 'z')));
  EXPECT_EQ(read_file(path, 5000).value(), std::string(5000, 'z'));
  EXPECT_EQ(read_file(path, 4999).error(), std::errc::file_too_large);
  EXPECT_EQ(read_file(dir_ / "none", 10).error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(file_mode(path).value(), std::optional<unsigned>(0600));
  EXPECT_EQ(file_mode(dir_ / "none").value(), std::nullopt);

  // The start of a longer file, told as cut; the whole of one within it.
  bool cut = false;
  EXPECT_EQ(read_file_start(path, 4999, cut).value(), std::string(4999, 'z'));
  EXPECT_TRUE(cut);
  EXPECT_EQ(read_file_start(path, 5000, cut).value(), std::string(5000, 'z'));
  EXPECT_FALSE(cut);
  EXPECT_EQ(read_file_start(dir_, 10, cut).error(), std::errc::is_a_directory);
  // A FIFO nobody writes is refused at once, not waited on.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_file(dir_ / "fifo", 10).error(), std::errc::not_supported);
  EXPECT_EQ(read_file_start(dir_ / "fifo", 10, cut).error(), std::errc::not_supported);
}

// A file rewritten in place and one replaced by a rename each get another
// stamp; an untouched one keeps it.
TEST_F(FilesTest, StampTellsEveryVersionOfAFile) {
  const auto path = dir_ / "conf";
  EXPECT_EQ(file_stamp(path), std::nullopt);
  ASSERT_FALSE(replace_file(path, 0644, "nameserver 10.0.0.1\n"));
  const auto first = file_stamp(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(file_stamp(path), first);
  {
    std::ofstream out(path, std::ios::trunc);
    out << "nameserver 10.0.0.22\n";
  }
  const auto rewritten = file_stamp(path);
  ASSERT_TRUE(rewritten);
  EXPECT_NE(rewritten, first);
  ASSERT_FALSE(replace_file(path, 0644, "nameserver 10.0.0.2\n"));
  const auto replaced = file_stamp(path);
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced, rewritten);
  EXPECT_NE(replaced->inode, rewritten->inode);
}

TEST_F(FilesTest, CreateForWritingSetsModeAndRefusesLinks) {
  const auto path = dir_ / "download";
  const mode_t old_umask = ::umask(077);
  auto fd = create_for_writing(path, 0755);
  ::umask(old_umask);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_FALSE(write_all(fd->get(), std::string_view("bin")));
  EXPECT_FALSE(fd->close());
  EXPECT_EQ(mode_of(path), 0755u);
  EXPECT_EQ(contents(path), "bin");

  fs::create_symlink(path, dir_ / "link");
  EXPECT_EQ(create_for_writing(dir_ / "link", 0755).error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(contents(path), "bin");  // not truncated through the link

  auto appended = open_for_appending(path, 0600);
  ASSERT_TRUE(appended);
  EXPECT_FALSE(write_all(appended->get(), std::string_view("+")));
  appended->reset();
  EXPECT_EQ(contents(path), "bin+");
}

TEST_F(FilesTest, OwnedDescriptorClosesOnceAndMoves) {
  auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int raw = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), raw);
    UniqueFd third;
    third = std::move(second);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  raw = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  UniqueFd held(raw);
  EXPECT_EQ(held.release(), raw);
  EXPECT_FALSE(held);
  EXPECT_TRUE(is_open(raw));
  UniqueFd again(raw);
  EXPECT_FALSE(again.close());
  EXPECT_FALSE(is_open(raw));
  EXPECT_FALSE(again.close());  // nothing left to close
}

// The last flush of a process whose script thread was left blocked in a
// call on a standard stream: standard output is pointed at a pipe for the
// test (and back after it), so that what the flush writes, and where it
// blocks, shows.
class StandardStreamsFlush : public ::testing::Test {
 protected:
  void SetUp() override {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved_, 0);
    ASSERT_EQ(::pipe(pipe_), 0);
    ASSERT_EQ(::dup2(pipe_[1], STDOUT_FILENO), STDOUT_FILENO);
    ASSERT_EQ(::fcntl(pipe_[0], F_SETFL, O_NONBLOCK), 0);
  }
  void TearDown() override {
    ::dup2(saved_, STDOUT_FILENO);
    for (int fd : {saved_, pipe_[0], pipe_[1]}) ::close(fd);
  }
  // What the pipe holds now.
  std::string drain() const {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(pipe_[0], buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  static bool flush_within(std::chrono::milliseconds bound, std::chrono::milliseconds& took) {
    const auto start = std::chrono::steady_clock::now();
    const bool flushed = flush_standard_streams(bound);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return flushed;
  }

  int saved_ = -1;
  int pipe_[2] = {-1, -1};
};

TEST_F(StandardStreamsFlush, WritesWhatWaitsInTheBuffer) {
  std::fputs("pending line\n", stdout);
  std::chrono::milliseconds took{};
  EXPECT_TRUE(flush_within(std::chrono::seconds(10), took));
  EXPECT_EQ(drain(), "pending line\n");
}

// Another thread holds the stream's lock (as a script blocked in a write of
// it would) and never lets it go: the flush goes on at once without it. (No
// line feed in what waits: on a terminal the stream writes out at each.)
TEST_F(StandardStreamsFlush, LeavesAStreamAnotherThreadHolds) {
  std::fputs("held line", stdout);
  std::atomic<bool> locked{false}, release{false};
  std::thread holder([&] {
    ::flockfile(stdout);
    locked = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::funlockfile(stdout);
  });
  while (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::chrono::milliseconds took{};
  EXPECT_FALSE(flush_within(std::chrono::seconds(10), took));
  EXPECT_LT(took, std::chrono::seconds(5)) << "the flush waited for the lock";
  EXPECT_EQ(drain(), "");
  release = true;
  holder.join();
  EXPECT_TRUE(flush_within(std::chrono::seconds(10), took));
  EXPECT_EQ(drain(), "held line");
}

// Standard output is a full pipe nobody drains: the flush's write blocks,
// and the flush is given up at its bound; the write goes on once the pipe is
// drained.
TEST_F(StandardStreamsFlush, GivesUpAWriteThatBlocksAtItsBound) {
  const std::string filler(65536, 'f');
  while (::fcntl(pipe_[1], F_SETFL, O_NONBLOCK) == 0 && ::write(pipe_[1], filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(::fcntl(pipe_[1], F_SETFL, 0), 0);
  std::fputs("blocked line", stdout);
  std::chrono::milliseconds took{};
  EXPECT_FALSE(flush_within(std::chrono::milliseconds(200), took));
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(5));
  // Drained until the blocked write has put its line in.
  std::string out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!out.ends_with("blocked line") && std::chrono::steady_clock::now() < until) out += drain();
  EXPECT_TRUE(out.ends_with("blocked line"));
  // The flush thread has let the stream go.
  EXPECT_TRUE(flush_within(std::chrono::seconds(10), took));
}

}  // namespace
}  // namespace va::platform
