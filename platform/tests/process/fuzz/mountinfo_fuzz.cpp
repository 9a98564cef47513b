// libFuzzer target for the mount table's reader: any text reads without a
// fault, every entry it keeps has an absolute mount point and a known disk,
// and the index built from them gives every path the disk of one of them
// (or none), for a path made absolute from any text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/tests/support/fuzz_check.hpp"
#include "platform/src/process/mount_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace va::platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto mounts = parse_mountinfo(text);
  for (const auto& mount : mounts) {
    if (!mount.point.starts_with('/')) va::fuzz::fail("a mount point that is not absolute", mount.point);
    if (mount.disk == kUnknownDisk) va::fuzz::fail("a mount without a disk", mount.point);
  }
  const MountIndex index(mounts);
  // The first line's text, as a path, relative to the last one's.
  const auto first = text.substr(0, text.find('\n'));
  const auto last = text.substr(text.rfind('\n') == std::string_view::npos ? 0 : text.rfind('\n') + 1);
  const std::string absolute = lexically_absolute(first, lexically_absolute(last, "/"));
  if (!absolute.starts_with('/') || absolute.find("//") != std::string::npos ||
      (absolute.size() > 1 && absolute.ends_with('/')))
    va::fuzz::fail("a path not made absolute", absolute);
  const DiskId disk = index.disk_of(absolute);
  if (disk == kUnknownDisk) return 0;
  for (const auto& mount : mounts) {
    if (mount.disk == disk) return 0;
  }
  va::fuzz::fail("a disk of no mount", absolute);
}
