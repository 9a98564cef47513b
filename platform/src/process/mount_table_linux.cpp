#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>

#include "platform/src/process/mount_table.hpp"

namespace va::platform {

namespace {

// The next field of a line (fields are split by single spaces).
std::string_view next_field(std::string_view& line) {
  const auto space = line.find(' ');
  const std::string_view field = line.substr(0, space);
  line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
  return field;
}

template <typename Number>
bool read_number(std::string_view text, Number& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

// A mount point as the kernel writes it: space, tab, line feed and
// backslash as a backslash and three octal digits.
std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && text.size() - i >= 4) {
      int value = 0;
      bool octal = true;
      for (std::size_t k = 1; k <= 3; ++k) {
        const char c = text[i + k];
        octal = octal && c >= '0' && c <= '7';
        value = value * 8 + (c - '0');
      }
      if (octal && value < 256) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The most of the table read: far beyond any real one (a hundred thousand
// mounts take some 15 MB).
constexpr std::size_t kMostTableBytes = std::size_t{64} << 20;

// Reads the whole table from `fd` again; false when it could not.
bool read_table(int fd, std::string& text) {
  text.clear();
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (text.size() + static_cast<std::size_t>(n) > kMostTableBytes) return false;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

struct Table {
  std::mutex mutex;
  int fd = -1;
  bool loaded = false;
  bool retry = false;  // the last read failed: read again at the next look
  MountIndex index;
  std::string text;  // kept for its capacity
};

Table& table() {
  // Never destroyed: a start may ask while the process exits.
  static Table* const shared = new Table();
  return *shared;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    MountEntry entry;
    const auto id = next_field(line);
    const auto parent = next_field(line);
    const auto device = next_field(line);
    next_field(line);  // the root of the mount within its file system
    const auto point = next_field(line);
    const auto colon = device.find(':');
    unsigned major_number = 0;
    unsigned minor_number = 0;
    if (!read_number(id, entry.id) || !read_number(parent, entry.parent) || colon == std::string_view::npos ||
        !read_number(device.substr(0, colon), major_number) ||
        !read_number(device.substr(colon + 1), minor_number) || !point.starts_with('/'))
      continue;
    entry.disk = static_cast<DiskId>(makedev(major_number, minor_number));
    // Device 0:0 is a real one in no table, but kUnknownDisk must stay apart.
    if (entry.disk == kUnknownDisk) entry.disk = ~DiskId{0};
    entry.point = unescape(point);
    mounts.push_back(std::move(entry));
  }
  return mounts;
}

std::string lexically_absolute(std::string_view path, std::string_view cwd) {
  std::string out;
  out.reserve(cwd.size() + path.size() + 1);
  const auto add = [&](std::string_view text) {
    while (!text.empty()) {
      const auto slash = text.find('/');
      const std::string_view part = text.substr(0, slash);
      text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        out.resize(out.rfind('/') == std::string::npos ? 0 : out.rfind('/'));
        continue;
      }
      out.push_back('/');
      out.append(part);
    }
  };
  if (!path.starts_with('/')) add(cwd);
  add(path);
  if (out.empty()) out = "/";
  return out;
}

MountIndex::MountIndex(const std::vector<MountEntry>& mounts) {
  for (const auto& mount : mounts) {
    const std::string point = lexically_absolute(mount.point, "/");
    auto [at, added] = points_.try_emplace(point, Top{mount.id, mount.parent, mount.disk});
    // Two mounts at one point: the one mounted on the other is seen; else
    // the later in the table, the later mounted.
    if (!added && at->second.parent != mount.id) at->second = Top{mount.id, mount.parent, mount.disk};
  }
}

DiskId MountIndex::disk_of(std::string_view absolute) const {
  if (points_.empty()) return kUnknownDisk;
  std::string prefix(absolute);
  for (;;) {
    if (const auto at = points_.find(prefix.empty() ? std::string("/") : prefix); at != points_.end())
      return at->second.disk;
    if (prefix.empty()) return kUnknownDisk;
    const auto slash = prefix.rfind('/');
    prefix.resize(slash == std::string::npos ? 0 : slash);
  }
}

std::vector<DiskId> disks_of(const std::vector<std::string>& paths) {
  std::vector<std::string> absolute;
  absolute.reserve(paths.size());
  std::optional<std::string> cwd;
  for (const auto& path : paths) {
    if (!path.starts_with('/') && !cwd) {
      // The kernel answers this from memory, as it does the table.
      char buffer[PATH_MAX];
      cwd = ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "/";
    }
    absolute.push_back(lexically_absolute(path, path.starts_with('/') ? std::string_view("/") : *cwd));
  }
  std::vector<DiskId> disks(paths.size(), kUnknownDisk);
  auto& shared = table();
  std::lock_guard lock(shared.mutex);
  if (shared.fd < 0) {
    shared.fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (shared.fd < 0) return disks;
  }
  bool changed = !shared.loaded || shared.retry;
  if (!changed) {
    // The kernel marks the descriptor when the table has changed since the
    // last look (and clears the mark at this one).
    pollfd p{shared.fd, POLLPRI, 0};
    changed = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLPRI)) != 0;
  }
  if (changed) {
    if (read_table(shared.fd, shared.text)) {
      shared.index = MountIndex(parse_mountinfo(shared.text));
      shared.loaded = true;
      shared.retry = false;
    } else {
      shared.retry = true;
      if (!shared.loaded) return disks;
    }
  }
  for (std::size_t i = 0; i < absolute.size(); ++i) disks[i] = shared.index.disk_of(absolute[i]);
  return disks;
}

DiskId disk_of(std::string_view path) {
  return disks_of({std::string(path)}).front();
}

}  // namespace va::platform
