// Mount-point enumeration with its prefix and access filter, and the free-space query; both
// against mounts made inside the appliance sandbox.
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/core/error/error.h"
#include "lib/storage/fs/fs.h"
#include "sim/sandbox.h"

namespace {

// EEXIST is accepted so the same directory can be mounted on twice; a failed ASSERT returns only
// from this helper, not from the test.
void MountTmpfs(const std::string& dir, unsigned long flags = 0, const char* options = "size=1m") {
  ASSERT_TRUE(mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) << dir;
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", flags, options), 0) << dir;
}

// Copies the list into strings so that gtest can compare it in one step; count bounds the walk.
std::vector<std::string> Items(const NLIBCSzList* list) {
  std::vector<std::string> items;
  for (int i = 0; i < list->count; ++i) items.emplace_back(NLIBCSzListGet(list, i));
  return items;
}

// Mount points of the appliance, in table order.
std::vector<std::string> TableMountPoints() {
  std::vector<std::string> points;
  std::ifstream in("/proc/mounts");
  std::string source, point, rest;
  while (in >> source >> point && std::getline(in, rest)) points.push_back(point);
  return points;
}

// Only the first record containing the text is judged; a later match at the right priority does
// not count.
bool LoggedAt(const sim::Sandbox& box, const std::string& text, int priority) {
  for (const sim::SyslogRecord& r : box.Syslog()) {
    if (r.text.find(text) != std::string::npos) return r.priority == priority;
  }
  return false;
}

sim::Scenario NoVolumes() {
  sim::Scenario s;
  s.volumes.clear();  // only the mounts each test makes begin with "/volume"
  return s;
}

TEST(FsPathEnum, FiltersByPrefixAndAccess) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(NoVolumes(), [] {
    MountTmpfs("/volume1");
    MountTmpfs("/volume2", MS_RDONLY);
    ASSERT_EQ(mkdir("/volumeUSB1", 0755), 0);
    MountTmpfs("/volumeUSB1/usbshare1");
    ASSERT_EQ(mkdir("/volumeSATA1", 0755), 0);
    MountTmpfs("/volumeSATA1/satashare", MS_RDONLY);
    // The second mount over /volume1 is a separate table entry, so it is listed again at the end.
    MountTmpfs("/volume1");  // mounted twice: listed twice
    MountTmpfs("/tmp/other");

    struct Case {
      const char* name;
      const char* prefix;
      int flags;
      std::vector<std::string> expected;
    };
    // The prefix is a plain string prefix, so /volumeUSB1/usbshare1 matches "/volume", and
    // /tmp/other never appears; no access bits or both bits leave access unfiltered, while 0x4
    // alone matches nothing.
    const std::vector<Case> cases = {
        {"read-write volumes", "/volume", FS_ACCESS_FLAG_RW,
         {"/volume1", "/volumeUSB1/usbshare1", "/volume1"}},
        {"read-only volumes", "/volume", FS_ACCESS_FLAG_RO, {"/volume2", "/volumeSATA1/satashare"}},
        {"both access bits", "/volume", FS_ACCESS_FLAG_RW | FS_ACCESS_FLAG_RO,
         {"/volume1", "/volume2", "/volumeUSB1/usbshare1", "/volumeSATA1/satashare", "/volume1"}},
        {"no access bits", "/volume", 0,
         {"/volume1", "/volume2", "/volumeUSB1/usbshare1", "/volumeSATA1/satashare", "/volume1"}},
        {"narrow prefix", "/volumeUSB", 0, {"/volumeUSB1/usbshare1"}},
        {"prefix matching nothing", "/nothing", 0, {}},
        {"unknown access bit only", "/volume", 0x4, {}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // A fresh list for each case, because results are appended behind whatever the list already
      // holds.
      oxn::SzListOwner list(NLIBCSzListAlloc(0));
      ASSERT_TRUE(list);
      const FS_PATH_FILTER filter{c.prefix, c.flags};
      ASSERT_EQ(NIMBFSPathEnum(&filter, list.handle()), 0);
      EXPECT_EQ(Items(list.get()), c.expected);
    }

    // No filter, and a filter without a prefix, list the whole table (the sandbox has no aufs).
    const std::vector<std::string> all = TableMountPoints();
    ASSERT_FALSE(all.empty());
    const FS_PATH_FILTER noPrefix{nullptr, 0};
    for (const FS_PATH_FILTER* filter : {static_cast<const FS_PATH_FILTER*>(nullptr), &noPrefix}) {
      oxn::SzListOwner list(NLIBCSzListAlloc(0));
      ASSERT_EQ(NIMBFSPathEnum(filter, list.handle()), 0);
      EXPECT_EQ(Items(list.get()), all);
    }
  });
}

TEST(FsPathEnum, AppendsBehindExistingItemsAndGrowsTheList) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(NoVolumes(), [] {
    // Enough mount points that the smallest list has to move to a bigger block.
    std::vector<std::string> expected = {"first"};
    // Sixty points of 35 characters each add up to about 2100 bytes of text on top of "first".
    for (int i = 100; i < 160; ++i) {
      const std::string point = "/volume" + std::to_string(i) + "/a-rather-long-share-name";
      ASSERT_EQ(mkdir(("/volume" + std::to_string(i)).c_str(), 0755), 0);
      MountTmpfs(point, 0, "size=64k");
      expected.push_back(point);
    }
    oxn::SzListOwner list(NLIBCSzListAlloc(0));
    ASSERT_EQ(NLIBCSzListAppend(list.handle(), "first"), 0);
    // Kept so the check below can see whether enumeration moved the block through the handle.
    const NLIBCSzList* before = list.get();
    const FS_PATH_FILTER filter{"/volume", FS_ACCESS_FLAG_RW};
    ASSERT_EQ(NIMBFSPathEnum(&filter, list.handle()), 0);
    EXPECT_NE(list.get(), before);  // the block moved, and the handle followed it
    // "first" stays in front, and the mount points follow in table order.
    EXPECT_EQ(Items(list.get()), expected);
  });
}

TEST(FsPathEnum, MissingListIsRefused) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(sim::Scenario{}, [](sim::Sandbox& box) {
    NLIBCSzList* none = nullptr;
    // Both a null handle and a handle to a null list are refused; clearing the error first proves
    // that each call set BAD_PARAM.
    for (NLIBCSzList** handle : {static_cast<NLIBCSzList**>(nullptr), &none}) {
      NLIBCErrorSet(0, nullptr, 0);
      EXPECT_EQ(NIMBFSPathEnum(nullptr, handle), -1);
      EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
    }
    // Refusing the call does not allocate a list behind the handle.
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(LoggedAt(box, "fs_path_enum.cpp:", LOG_DEBUG));
  });
}

TEST(FsAvailSize, FollowsTheFilesystemHoldingThePath) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(sim::Scenario{}, [](sim::Sandbox& box) {
    MountTmpfs("/tmp/room", 0, "size=1m");
    ASSERT_EQ(mkdir("/tmp/room/dir", 0755), 0);
    // A 1m tmpfs starts with 1 << 20 = 1048576 bytes available.
    EXPECT_EQ(NIMBFSGetFSAvailSize("/tmp/room"), 1u << 20);
    {
      std::ofstream out("/tmp/room/dir/fill", std::ios::binary);
      // Writing 256 KiB leaves 1024 - 256 = 768 KiB, the value expected below.
      const std::string block(256 << 10, 'x');
      out << block;
      ASSERT_TRUE(out.good());
    }
    // Any path inside counts, and the answer agrees with the mount-table record.
    EXPECT_EQ(NIMBFSGetFSAvailSize("/tmp/room/dir/fill"), 768u << 10);
    FS_INFO* info = nullptr;
    ASSERT_EQ(NIMBFSInfoGet("/tmp/room", &info), 1);
    EXPECT_EQ(info->availBytes, NIMBFSGetFSAvailSize("/tmp/room/dir"));
    NIMBFSInfoFree(info);

    // A missing path and an empty string both give 0; only the null case checks the error code and
    // the log.
    EXPECT_EQ(NIMBFSGetFSAvailSize("/tmp/room/missing"), 0u);
    EXPECT_EQ(NIMBFSGetFSAvailSize(""), 0u);
    NLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(NIMBFSGetFSAvailSize(nullptr), 0u);
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
    bool logged = false;  // "module(line)bad parameter", without a colon
    for (const sim::SyslogRecord& r : box.Syslog()) {
      // rfind with position 0 tests for a prefix, so the file name has to open the message.
      logged |= r.text.rfind("fs_info_get.cpp(", 0) == 0 &&
                r.text.find(")bad parameter") != std::string::npos && r.priority == LOG_ERR;
    }
    EXPECT_TRUE(logged);
  });
}

}  // namespace
