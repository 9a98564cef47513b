// The disk a path lies on, from the mount table's text and the path's text
// alone. (A mount that changes while the process runs, and one whose disk
// does not answer, are in net/tests/process, in a mount namespace of the
// test's own.)
#include "platform/src/process/mount_table.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

namespace va::platform {
namespace {

DiskId dev(unsigned major_number, unsigned minor_number) {
  return static_cast<DiskId>(makedev(major_number, minor_number));
}

TEST(MountTable, ReadsTheKernelsLines) {
  const auto mounts = parse_mountinfo(
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "40 27 0:45 /sub /mnt/my\\040share rw shared:5 - nfs4 srv:/x rw\n"
      "41 27 0:46 / /mnt/back\\134slash rw - tmpfs t rw\n"
      "not a mount line\n"
      "42 27 0:47 / relative rw - tmpfs t rw\n"
      "43 27 x:1 / /bad rw - tmpfs t rw\n"
      "44 27 0:48");
  ASSERT_EQ(mounts.size(), 4u);
  EXPECT_EQ(mounts[0].point, "/");
  EXPECT_EQ(mounts[0].disk, dev(254, 0));
  EXPECT_EQ(mounts[1].id, 21);
  EXPECT_EQ(mounts[1].parent, 27);
  EXPECT_EQ(mounts[2].point, "/mnt/my share");
  EXPECT_EQ(mounts[3].point, "/mnt/back\\slash");
}

TEST(MountTable, APathIsMadeAbsoluteAsText) {
  struct Case {
    std::string path;
    std::string cwd;
    std::string absolute;
  };
  const Case cases[] = {
      {"/usr/bin/true", "/", "/usr/bin/true"},
      {"//usr///bin/./true", "/", "/usr/bin/true"},
      {"/mnt/share/../other/x", "/", "/mnt/other/x"},
      {"/../../x", "/", "/x"},
      {"./prog", "/srv/tools", "/srv/tools/prog"},
      {"bin/prog", "/srv/", "/srv/bin/prog"},
      {"../prog", "/srv/tools", "/srv/prog"},
      {"/", "/srv", "/"},
      {"..", "/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(lexically_absolute(c.path, c.cwd), c.absolute) << c.path;
}

// The longest mount point that leads the path, by whole names; a mount on
// another at the same point hides it, whichever comes first in the table.
TEST(MountTable, TheDeepestMountPointWins) {
  const MountIndex index(
      parse_mountinfo("27 1 254:0 / / rw - ext4 /dev/vda rw\n"
                      "40 27 0:45 / /mnt/share rw - nfs4 srv:/x rw\n"
                      "41 40 0:46 / /mnt/share/inner rw - tmpfs t rw\n"
                      "52 51 0:52 / /dev/pts rw - devpts devpts rw\n"
                      "50 27 0:50 / /dev rw - devtmpfs d rw\n"
                      "51 50 0:51 / /dev/pts rw - devpts devpts rw\n"
                      "60 27 0:60 / /stack rw - tmpfs a rw\n"
                      "61 60 0:61 / /stack rw - tmpfs b rw\n"));
  struct Case {
    const char* path;
    DiskId disk;
  };
  const Case cases[] = {
      {"/", dev(254, 0)},
      {"/usr/bin/true", dev(254, 0)},
      {"/mnt/share", dev(0, 45)},
      {"/mnt/share/prog", dev(0, 45)},
      {"/mnt/shared/prog", dev(254, 0)},
      {"/mnt/share/inner/prog", dev(0, 46)},
      {"/dev/pts/0", dev(0, 52)},
      {"/dev/null", dev(0, 50)},
      {"/stack/prog", dev(0, 61)},
  };
  for (const auto& c : cases) EXPECT_EQ(index.disk_of(c.path), c.disk) << c.path;
  EXPECT_EQ(MountIndex().disk_of("/bin/true"), kUnknownDisk);
}

// This process's own table: the disk is the file system's device, as the
// file's own status gives it (for file systems that give one device for all
// their files, as these do).
TEST(MountTable, ThisProcesssDisksAreTheFilesDevices) {
  for (const char* path : {"/proc/self/status", "/dev/null"}) {
    struct stat st {};
    if (::lstat(path, &st) != 0 || S_ISLNK(st.st_mode)) continue;
    EXPECT_EQ(disk_of(path), static_cast<DiskId>(st.st_dev)) << path;
  }
  EXPECT_NE(disk_of("/proc/self/status"), disk_of("/dev/null"));
}

}  // namespace
}  // namespace va::platform
