// The system-on-disk check (-d) of a network install: the installed system's root partition is
// mounted at /tmpRoot, compared with the archive, and unmounted again on every path.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/driver/driver_fixture.h"

namespace oxn_test {
namespace {

using ::testing::HasSubstr;

// The installed system's VERSION record, version 7.1 with the given build number; the cases put it
// on /dev/sda1 at /etc.defaults/VERSION.
std::string SystemVersion(int build) {
  return "majorversion=\"7\"\nminorversion=\"1\"\nbuildphase=\"0\"\nbuildnumber=\"" + std::to_string(build) +
         "\"\nproductversion=\"7.1\"\n";
}

// The archive's VERSION record, version 7.2 with the given build number and the same unique value
// that the disk's nimbinfo.conf holds.
std::string ArchiveVersion(int build) {
  return "unique=\"nimb_x86_64_ds1\"\nmajorversion=\"7\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"" +
         std::to_string(build) +
         "\"\nproductversion=\"7.2\"\nextractsize=\"1\"\npackageextractsize=\"1\"\nindexdbextractsize=\"1\"\n"
         "nimbhdpackimgextractsize=\"1\"\n";
}

// One scenario: the files on /dev/sda1, the updater's expected exit status, and a syslog text that
// must appear (empty: not checked).
struct DiskCase {
  std::string name;
  bool rootDisk;                 // /dev/sda1 exists
  std::map<std::string, std::string> diskFiles;
  std::string archiveVersion;    // empty: no VERSION in the archive directory
  int status;
  std::string logged;
};

TEST(DiskCheck, ComparesTheArchiveWithTheSystemOnDiskAndAlwaysUnmounts) {
  const std::map<std::string, std::string> installed = {
      {"/etc.defaults/VERSION", SystemVersion(42962)},
      {"/etc.defaults/nimbinfo.conf", "unique=\"nimb_x86_64_ds1\"\n"}};
  // Against the disk's build 42962: 64570 exits 0, 25556 exits 10, 25556 with no VERSION on the
  // disk exits 0, no archive VERSION exits 7, and no /dev/sda1 exits 5.
  const std::vector<DiskCase> cases = {
      {"newer archive passes", true, installed, ArchiveVersion(64570), 0, "orgBuildNumber = 42962, newBuildNumber=64570"},
      {"same build passes on a mounted root", true, installed, ArchiveVersion(42962), 0, ""},
      {"older archive is refused", true, installed, ArchiveVersion(25556), 10, "orgBuildNumber = 42962"},
      {"no installed system to compare with", true, {{"/etc/hostname", "x\n"}}, ArchiveVersion(25556), 0, ""},
      {"unreadable archive record", true, installed, "", 7, "the file [/volume1/upd@te/VERSION]"},
      {"no root partition", false, {}, ArchiveVersion(64570), 5, "fail to mount root partition at /tmpRoot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without /initrd the appliance is a network install; the default archive VERSION is erased so
    // that only the case's record, if any, is present.
    auto s = NormalAppliance();
    s.initrd = false;
    s.files.erase(kUpdateDir + "/VERSION");
    if (!c.archiveVersion.empty()) s.files[kUpdateDir + "/VERSION"] = c.archiveVersion;
    if (c.rootDisk) {
      sim::Disk disk;
      disk.dev_path = "/dev/sda1";
      disk.fs_type = "ext4";
      disk.files = c.diskFiles;
      s.disks.push_back(disk);
    }
    const auto run = RunUpdater(s, {"-d", kUpdateDir});
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, c.status);
    // The disk check writes no progress record in any case.
    EXPECT_FALSE(run.Progress().has_value());
    if (!c.logged.empty()) {
      EXPECT_TRUE(run.Logged(c.logged));
    }
    // Checked after every case, the failing ones too, so each exit path must have unmounted
    // /tmpRoot.
    const auto mounts = run.box->Run({"/bin/cat", "/proc/mounts"});
    EXPECT_THAT(mounts.out, ::testing::Not(HasSubstr(" /tmpRoot ")));
    // Only a passing run with an installed VERSION logs the upgrade line, built from the disk's
    // 7.1 and build 42962.
    if (c.status == 0 && c.diskFiles.count("/etc.defaults/VERSION") != 0) {
      EXPECT_THAT(run.UpdateLog(), HasSubstr("\tUpgrade from version 7.1.42962 to version 7.2."));
    }
  }
}

// With /dev/sda1 already mounted at /tmpRoot, the updater still compares against it: the older
// archive build 25556 exits 10, and syslog notes the existing mount.
TEST(DiskCheck, RootAlreadyMountedIsUsedAsItIs) {
  auto s = NormalAppliance();
  s.initrd = false;
  sim::Disk disk;
  disk.dev_path = "/dev/sda1";
  disk.files = {{"/etc.defaults/VERSION", SystemVersion(42962)},
                {"/etc.defaults/nimbinfo.conf", "unique=\"nimb_x86_64_ds1\"\n"}};
  s.disks.push_back(disk);
  s.files[kUpdateDir + "/VERSION"] = ArchiveVersion(25556);
  std::string error;
  auto box = sim::Sandbox::Create(s, &error);
  ASSERT_TRUE(box) << error;
  ASSERT_EQ(box->Run({"/bin/sh", "-c", "mkdir -p /tmpRoot && mount /dev/sda1 /tmpRoot"}).status, 0);
  const auto result = box->Run({kUpdateDir + "/updater", "-d", kUpdateDir});
  EXPECT_EQ(result.status, 10);
  bool already = false;
  for (const auto& r : box->Syslog()) already |= r.text.find("already mounted. dev=/dev/sda1, path=/tmpRoot") != std::string::npos;
  EXPECT_TRUE(already);
}

}  // namespace
}  // namespace oxn_test
