// A mounted file system whose server takes every request after its start and
// answers none, as a network file system whose server has gone: a program
// that touches a file in it waits in the kernel, and once the server has
// taken its request, a SIGKILL leaves it in an uninterruptible wait (state D)
// instead of ending it. release() breaks the connection: the waits end with
// an error and such programs die.
//
// Started with `answer_after`, the server is slow instead: it answers every
// request after that long, that there is no such file (as a share whose
// server is far away or busy), one request after another.
//
// The server is a thread of the test speaking the kernel's protocol on
// /dev/fuse (no library). Mounting needs root in a mount namespace of the
// test's own (the runner script makes one and sets VA_PRIVATE_MOUNTS): where
// that is not so, start() says why and the test skips.
#pragma once

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace va::test {

class HungMount {
 public:
  static std::expected<std::unique_ptr<HungMount>, std::string> start(
      const std::filesystem::path& dir,
      std::optional<std::chrono::milliseconds> answer_after = std::nullopt) {
    if (std::getenv("VA_PRIVATE_MOUNTS") == nullptr)
      return std::unexpected("not in a private mount namespace");
    std::unique_ptr<HungMount> m(new HungMount(dir));
    m->answer_after_ = answer_after;
    m->fuse_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (m->fuse_ < 0) return std::unexpected(std::string("/dev/fuse: ") + std::strerror(errno));
    m->stop_ = ::eventfd(0, EFD_CLOEXEC);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string options = "fd=" + std::to_string(m->fuse_) + ",rootmode=40000,user_id=0,group_id=0";
    if (::mount("hung", dir.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      return std::unexpected(std::string("mount: ") + std::strerror(errno));
    }
    m->mounted_ = true;
    m->server_ = std::thread([raw = m.get()] { raw->serve(); });
    return m;
  }

  ~HungMount() {
    release();
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (stop_ >= 0) ::close(stop_);
  }
  HungMount(const HungMount&) = delete;
  HungMount& operator=(const HungMount&) = delete;

  const std::filesystem::path& path() const { return dir_; }

  // Requests the server took (and holds unanswered, unless it is slow),
  // interruptions aside.
  int held() const { return held_.load(); }

  // Breaks the connection: every held request fails, and the programs
  // waiting on them go on (or die of the signal they were sent).
  void release() {
    if (server_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
      server_.join();
    }
    if (fuse_ >= 0) ::close(std::exchange(fuse_, -1));
  }

 private:
  explicit HungMount(std::filesystem::path dir) : dir_(std::move(dir)) {}

  void serve() {
    // The kernel wants room for a whole write in every read.
    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + 128 * 1024);
    // The requests a slow server answers next, in turn: each when it is due.
    std::deque<std::uint64_t> pending;
    auto due = std::chrono::steady_clock::now();
    for (;;) {
      int timeout = -1;
      if (!pending.empty()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= due) {
          fuse_out_header reply{};
          reply.len = sizeof reply;
          reply.error = -ENOENT;
          reply.unique = pending.front();
          pending.pop_front();
          // (A request interrupted meanwhile is no longer known: that
          // answer is refused, and nothing else changes.)
          [[maybe_unused]] auto n = ::write(fuse_, &reply, sizeof reply);
          due = std::chrono::steady_clock::now() + *answer_after_;
          continue;
        }
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
      }
      pollfd fds[2] = {{fuse_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, timeout) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLERR | POLLHUP)) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const ssize_t n = ::read(fuse_, buffer.data(), buffer.size());
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) {
        if (n < 0 && (errno == EINTR || errno == ENOENT || errno == EAGAIN)) continue;
        return;
      }
      fuse_in_header in{};
      std::memcpy(&in, buffer.data(), sizeof in);
      if (in.opcode == FUSE_INIT) {
        fuse_init_in init{};
        std::memcpy(&init, buffer.data() + sizeof in,
                    std::min(sizeof init, static_cast<std::size_t>(n) - sizeof in));
        struct {
          fuse_out_header header;
          fuse_init_out body;
        } reply{};
        reply.header.len = sizeof reply;
        reply.header.unique = in.unique;
        reply.body.major = FUSE_KERNEL_VERSION;
        reply.body.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
        reply.body.max_readahead = init.max_readahead;
        // Otherwise a look-up the server holds keeps every other one in the
        // folder from reaching it.
        reply.body.flags = init.flags & FUSE_PARALLEL_DIROPS;
        reply.body.max_write = 4096;
        reply.body.max_background = 16;
        reply.body.congestion_threshold = 12;
        reply.body.time_gran = 1;
        if (::write(fuse_, &reply, sizeof reply) < 0) return;
      } else if (in.opcode != FUSE_INTERRUPT && in.opcode != FUSE_FORGET && in.opcode != FUSE_BATCH_FORGET) {
        ++held_;
        if (answer_after_) {
          if (pending.empty()) due = std::chrono::steady_clock::now() + *answer_after_;
          pending.push_back(in.unique);
        }
      }
    }
  }

  std::filesystem::path dir_;
  int fuse_ = -1;
  int stop_ = -1;
  bool mounted_ = false;
  std::atomic<int> held_{0};
  std::optional<std::chrono::milliseconds> answer_after_;
  std::thread server_;
};

}  // namespace va::test
