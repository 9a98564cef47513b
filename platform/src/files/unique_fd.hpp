// An owned file descriptor: closed when the owner goes, handed on by move.
// `close()` closes early and reports the error of close, which may carry a
// failed delayed write that the destructor would have to ignore.
#pragma once

#include <system_error>
#include <utility>

namespace va::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (errors ignored) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now; the error of close, if any.
  std::error_code close();

 private:
  int fd_ = -1;
};

}  // namespace va::platform
