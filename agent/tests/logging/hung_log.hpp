// A log file as a named pipe the test holds open and does not read: a log
// whose every write waits, as on a disk that stops answering, until the test
// reads (the disk answers again).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace va::test {

class HungLog {
 public:
  explicit HungLog(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) == 0) fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  ~HungLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  HungLog(const HungLog&) = delete;
  HungLog& operator=(const HungLog&) = delete;

  bool opened() const { return fd_ >= 0; }
  // From now on every write to the log waits.
  bool fill() const {
    const std::string filler(65536, 'f');
    while (::write(fd_, filler.data(), filler.size()) > 0) {
    }
    return errno == EAGAIN;
  }
  // Reads what the log writes (the filler left out) until `done` holds for
  // it, or 30 s.
  std::string read_until(const std::function<bool(const std::string&)>& done) const {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[65536];
    while (!done(text) && std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
        text.erase(0, text.find_first_not_of('f'));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return text;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace va::test
