// A small ext4 file system on a loop device, mounted where the test says,
// whose writes can be made to hang: freeze() holds every call that would
// change it (creating a file, writing, renaming, flushing) until thaw(), as a
// disk that stops answering holds them, while reads of what it holds go on.
// The image lives in a temporary folder of its own.
//
// Mounting needs root in a mount namespace of the test's own (the runner
// script makes one and sets VA_PRIVATE_MOUNTS), the loop devices and
// mkfs.ext4: where that is not so, start() says why and the test skips.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/tests/support/child.hpp"

namespace va::test {

class FrozenMount {
 public:
  static std::expected<std::unique_ptr<FrozenMount>, std::string> start(const std::filesystem::path& dir) {
    if (std::getenv("VA_PRIVATE_MOUNTS") == nullptr)
      return std::unexpected("not in a private mount namespace");
    std::unique_ptr<FrozenMount> m(new FrozenMount(dir));
    const auto image = m->image_dir_.path() / "disk.img";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string make = "truncate -s 32M '" + image.string() + "' && mkfs.ext4 -q -F '" +
                             image.string() + "' >/dev/null 2>&1 && mount -o loop '" + image.string() +
                             "' '" + dir.string() + "'";
    if (std::system(make.c_str()) != 0) return std::unexpected("no ext4 file system on a loop device");
    m->mounted_ = true;
    m->fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m->fd_ < 0) return std::unexpected(std::string("open: ") + std::strerror(errno));
    return m;
  }

  ~FrozenMount() {
    thaw();
    if (fd_ >= 0) ::close(fd_);
    if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  FrozenMount(const FrozenMount&) = delete;
  FrozenMount& operator=(const FrozenMount&) = delete;

  const std::filesystem::path& path() const { return dir_; }

  // From now on every change to the file system waits.
  bool freeze() {
    if (frozen_) return true;
    frozen_ = ::ioctl(fd_, FIFREEZE, 0) == 0;
    return frozen_;
  }
  // The held calls go on.
  void thaw() {
    if (frozen_ && ::ioctl(fd_, FITHAW, 0) == 0) frozen_ = false;
  }

 private:
  explicit FrozenMount(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::filesystem::path dir_;
  TempDir image_dir_;
  int fd_ = -1;
  bool mounted_ = false;
  bool frozen_ = false;
};

}  // namespace va::test
