// Filesystem information from the mount table: exact mount points, first entry wins, access
// and type codes, several paths in one pass.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "lib/storage/fs/fs.h"
#include "sim/sandbox.h"

namespace {

void MountTmpfs(const char* source, const char* dir, unsigned long flags = 0) {
  mkdir(dir, 0755);
  ASSERT_EQ(mount(source, dir, "tmpfs", flags, "size=1m"), 0) << dir;
}

TEST(FsInfo, OnePathQueries) {
  sim::Scenario s;
  sim::Disk disk;
  disk.dev_path = "/dev/sda1";
  disk.fs_type = "ext4";
  s.disks.push_back(disk);
  sim::RunInSandbox(s, [] {
    MountTmpfs("first", "/tmp/twice");
    MountTmpfs("second", "/tmp/twice");
    MountTmpfs("readonly", "/tmp/ro", MS_RDONLY);
    mkdir("/tmp/ext4", 0755);
    ASSERT_EQ(mount("/dev/sda1", "/tmp/ext4", "ext4", 0, nullptr), 0);
    mkdir("/tmp/twice-not", 0755);

    struct Case {
      const char* path;
      int result;
      const char* device;
      int access;
      int fsType;
    };
    const Case cases[] = {
        {"/tmp/twice", 1, "first", 1, FS_TYPE_EXT3},  // the first entry of the table; tmpfs is code 1
        {"/tmp/ro", 1, "readonly", 2, FS_TYPE_EXT3},
        {"/tmp/ext4", 1, "/dev/sda1", 1, FS_TYPE_EXT4},
        {"/tmp/twice-not", 0, nullptr, 0, 0},  // a directory, not a mount point
        {"/etc", 0, nullptr, 0, 0},
        {"/proc", 0, nullptr, 0, 0},  // proc's magic number is not in the table
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      FS_INFO* info = reinterpret_cast<FS_INFO*>(0x1);  // must be overwritten on 0 and 1
      ASSERT_EQ(NIMBFSInfoGet(c.path, &info), c.result);
      if (c.result == 0) {
        EXPECT_EQ(info, nullptr);
        continue;
      }
      ASSERT_NE(info, nullptr);
      EXPECT_STREQ(info->szPath, c.path);
      EXPECT_STREQ(info->szDevice, c.device);
      EXPECT_EQ(info->access, c.access);
      EXPECT_EQ(info->fsType, c.fsType);
      EXPECT_GT(info->totalBytes, 0u);
      EXPECT_GT(info->totalInodes, 0u);
      NIMBFSInfoFree(info);
    }
    // A failure leaves out as it was.
    FS_INFO* const sentinel = reinterpret_cast<FS_INFO*>(0x1);
    FS_INFO* untouched = sentinel;
    EXPECT_EQ(NIMBFSInfoGet(nullptr, &untouched), -1);
    EXPECT_EQ(untouched, sentinel);
    EXPECT_EQ(NIMBFSInfoGet("/tmp", nullptr), -1);
  });
}

TEST(FsInfo, ManyPathsInOnePass) {
  sim::RunInSandbox(sim::Scenario{}, [] {
    MountTmpfs("a", "/tmp/a");
    MountTmpfs("b", "/tmp/b");
    oxn::SzListOwner paths(NLIBCSzListAlloc(0));
    // Asked in the reverse of mount-table order: the slot search has to wrap around.
    for (const char* p : {"/tmp/b", "/tmp/none", "/tmp/a"}) {
      ASSERT_GE(NLIBCSzListAppend(paths.handle(), p), 0);
    }
    FS_INFO** slots = nullptr;
    ASSERT_EQ(FSInfoGetAll(paths.get(), &slots), 2);
    ASSERT_NE(slots, nullptr);
    ASSERT_NE(slots[0], nullptr);
    EXPECT_STREQ(slots[0]->szDevice, "b");
    EXPECT_EQ(slots[1], nullptr);
    ASSERT_NE(slots[2], nullptr);
    EXPECT_STREQ(slots[2]->szDevice, "a");
    for (int i = 0; i < 3; ++i) NIMBFSInfoFree(slots[i]);
    std::free(slots);

    FS_INFO** none = reinterpret_cast<FS_INFO**>(0x1);
    EXPECT_EQ(FSInfoGetAll(nullptr, &none), -1);
    EXPECT_EQ(none, nullptr);
  });
}

}  // namespace
