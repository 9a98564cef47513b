// Which disk a path lies on, told without touching any disk: the kernel
// serves this process's mount table (/proc/self/mountinfo) from memory, and
// the path is taken as written, made absolute and cleared of "." and ".."
// without asking the file system (a symbolic link is not followed: that
// would read it from its disk). A disk is a file system, named by its device
// number, so bind mounts of one file system are one disk.
//
// Starts and look-ups use it to keep a disk that stops answering from
// holding what other disks serve.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace va::platform {

// A file system's device number; kUnknownDisk where no mount is known.
using DiskId = std::uint64_t;
inline constexpr DiskId kUnknownDisk = 0;

struct MountEntry {
  int id = 0;
  int parent = 0;
  DiskId disk = kUnknownDisk;
  std::string point;  // unescaped
};

// The entries of mountinfo text in their order; a line that does not read
// as one is passed over.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// `path` made absolute against `cwd` (itself absolute) with ".", ".." and
// repeated slashes taken out, as text alone.
std::string lexically_absolute(std::string_view path, std::string_view cwd);

// Mount points and their disks, for finding the mount a path lies on.
class MountIndex {
 public:
  MountIndex() = default;
  explicit MountIndex(const std::vector<MountEntry>& mounts);
  // The disk of the mount whose mount point is the longest leading part of
  // `absolute` (as lexically_absolute gives it): one look at each of its
  // leading parts. A mount on top of another at the same point hides it.
  DiskId disk_of(std::string_view absolute) const;

 private:
  struct Top {
    int id = 0;
    int parent = 0;
    DiskId disk = kUnknownDisk;
  };
  std::unordered_map<std::string, Top> points_;
};

// The disk `path` lies on in this process's mount table, read again when
// the kernel says it has changed (one poll of a descriptor kept open, no
// read while it has not). A relative path is taken from the working folder.
// kUnknownDisk when the table cannot be read.
DiskId disk_of(std::string_view path);
// The disks of several paths, with one look at the table.
std::vector<DiskId> disks_of(const std::vector<std::string>& paths);

}  // namespace va::platform
