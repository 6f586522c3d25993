// The backup of the boot files for system migration: which names form the recover patch, the
// patch and its checksum list on a loop-backed root partition, its failures, the dual-head rule
// of the driver, and the recover-patch check (-a) on what the backup made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/writer.h"
#include "lib/core/posix/fd.h"
#include "sim/sandbox.h"
#include "tests/cksum/cksum_test_util.h"
#include "tests/driver/driver_fixture.h"
#include "tests/install/install_fixture.h"
#include "updater/bootmedia/bootmedia.h"
#include "updater/bootmedia/migration.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using install_test::Logged;
using oxn_test::kUpdateDir;
using oxn_test::Record;

constexpr char kArchiveDir[] = "/volume1/archive";
constexpr char kPatch[] = "/.nimb/patch";

// Names as UPDTPatchFileNamesGet left them in the buffer.
std::vector<std::string> Slots(const char* names, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.emplace_back(names + i * kPatchNameSize);
  return out;
}

// Entry names of dir in the order the directory gives them, kept when wanted.
std::vector<std::string> DirectoryOrder(const std::string& dir, const std::set<std::string>& wanted) {
  std::vector<std::string> out;
  const oxn::UniqueDir d(opendir(dir.c_str()));
  EXPECT_TRUE(d);
  while (d) {
    const dirent* e = readdir(d.get());
    if (e == nullptr) break;
    if (wanted.count(e->d_name) != 0) out.emplace_back(e->d_name);
  }
  return out;
}

TEST(PatchFileNames, RegularFilesButTheExcludedOnesAndTheSasToolDirectory) {
  SIM_REQUIRE_ROOT();
  sim::Scenario s;
  s.install_updater = false;
  const std::string dir = "/volume1/archive";
  for (const char* name : {"hda1.tgz", "indexdb.txz", "nimbhdpack_img.txz", "checksum.nimb", "Nimblogy.sig",
                           "RedBoot.msys", "zImage", "rd.gz", "HDA1.TGZ"}) {
    s.files[dir + "/" + name] = name;
  }
  s.files[dir + "/sas_fw_upgrade_tool/tool"] = "#!/bin/sh\n";
  s.files[dir + "/packages/a.spk"] = "a";
  sim::RunInSandbox(s, [&](sim::Sandbox& box) {
    ASSERT_EQ(symlink("zImage", (dir + "/link").c_str()), 0);
    ASSERT_EQ(symlink("packages", (dir + "/linkdir").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    char names[kPatchNameSlots * kPatchNameSize];
    int count = -1;
    ASSERT_EQ(UPDTPatchFileNamesGet(dir.c_str(), names, sizeof names, &count), 0);
    // The exclusions are exact names: another letter case is a file of the patch.
    EXPECT_THAT(Slots(names, count),
                ElementsAreArray(DirectoryOrder(dir, {"zImage", "rd.gz", "HDA1.TGZ", "sas_fw_upgrade_tool"})));
    EXPECT_EQ(count, 4);

    EXPECT_EQ(UPDTPatchFileNamesGet(nullptr, names, sizeof names, &count), -1);
    EXPECT_EQ(UPDTPatchFileNamesGet(dir.c_str(), nullptr, sizeof names, &count), -1);
    EXPECT_EQ(UPDTPatchFileNamesGet(dir.c_str(), names, sizeof names, nullptr), -1);
    EXPECT_EQ(UPDTPatchFileNamesGet(dir.c_str(), names, 0, &count), -1);
    EXPECT_TRUE(Logged(box, "parameter cannot be NULL"));
    EXPECT_EQ(UPDTPatchFileNamesGet("/volume1/none", names, sizeof names, &count), -5);
    EXPECT_TRUE(Logged(box, "failed to open /volume1/none directory"));
  });
}

TEST(PatchFileNames, ThirtyTwoNamesFitTheThirtyThirdDoesNot) {
  SIM_REQUIRE_ROOT();
  for (const int files : {32, 33}) {
    SCOPED_TRACE(files);
    sim::Scenario s;
    s.install_updater = false;
    for (int i = 0; i < files; ++i) s.files["/volume1/archive/f" + std::to_string(i)] = "x";
    sim::RunInSandbox(s, [&](sim::Sandbox& box) {
      char names[kPatchNameSlots * kPatchNameSize];
      int count = -1;
      EXPECT_EQ(UPDTPatchFileNamesGet("/volume1/archive", names, sizeof names, &count), files == 32 ? 0 : -7);
      EXPECT_EQ(count, 32);
      EXPECT_EQ(Logged(box, "not enough space for rgszPathInfo[][]"), files == 33);
      // A buffer that ends inside a slot has room for the whole slots only.
      std::vector<char> small(kPatchNameSize + 44);
      EXPECT_EQ(UPDTPatchFileNamesGet("/volume1/archive", small.data(), static_cast<int>(small.size()), &count), -7);
      EXPECT_EQ(count, 1);
    });
  }
}

// An installed system's root partition holding an older recover patch, and an archive with
// boot files, excluded files and the SAS tool directory, listed in the archive's checksum list.
sim::Scenario MigrationAppliance() {
  sim::Scenario s = install_test::InstallAppliance();
  sim::Disk root;
  root.dev_path = "/dev/sda1";
  root.files["/.nimb/patch/old.bin"] = "from an older update";
  root.files["/.nimb/patch/checksum.nimb"] = "1 2 old.bin 3 4\n";
  root.files["/etc.defaults/VERSION"] = "majorversion=\"7\"\n";
  s.disks.push_back(root);
  const std::string a = kArchiveDir;
  s.files[a + "/zImage"] = std::string(5000, 'k') + "kernel";
  s.files[a + "/rd.gz"] = "ramdisk";
  s.files[a + "/hda1.tgz"] = "system archive";
  s.files[a + "/Nimblogy.sig"] = "signature";
  s.files[a + "/sas_fw_upgrade_tool/tool"] = "#!/bin/sh\necho sas\n";
  s.files[a + "/packages/a.spk"] = "not in the patch";
  return s;
}

// Writes the archive's checksum list with entries for the named files, made by the archive
// tool's entry writer (the one create uses).
void WriteArchiveList(const std::vector<std::string>& names) {
  std::vector<std::string> entries;
  std::vector<std::string> listed = names;
  listed.push_back("hda1.tgz");  // not for the patch
  for (const auto& n : listed) {
    std::string error;
    const auto entry = oxn::archive::ListEntry(kArchiveDir, n, &error);
    ASSERT_TRUE(entry) << error;
    entries.push_back(*entry);
  }
  ASSERT_TRUE(cksum_test::WriteFile(std::string(kArchiveDir) + "/checksum.nimb", cksum_test::Lines(entries)));
}

bool RootMounted(sim::Sandbox& box) {
  return box.Run({"/bin/cat", "/proc/mounts"}).out.find(" /tmpRoot ") != std::string::npos;
}

TEST(MigrationBackup, MakesARecoverPatchThatTheCheckAccepts) {
  SIM_REQUIRE_ROOT();
  std::string error;
  auto box = sim::Sandbox::Create(MigrationAppliance(), &error);
  ASSERT_TRUE(box) << error;
  // A link planted at the temporary list's path must not lead the list's lines elsewhere.
  ASSERT_TRUE(box->WriteFile("/etc/victim", "precious"));
  ASSERT_EQ(box->Run({"/bin/ln", "-s", "/etc/victim", "/tmp/checksum.nimb.recover"}).status, 0);
  sim::RunInSandbox(*box, [] {
    WriteArchiveList({"zImage", "rd.gz", "sas_fw_upgrade_tool/tool"});
    ASSERT_EQ(chdir(kArchiveDir), 0);
    EXPECT_EQ(UPDTBackupImageForMigration(), 0);
    struct stat st {};
    ASSERT_EQ(lstat("/tmp/checksum.nimb.recover", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  });
  EXPECT_EQ(box->ReadFile("/etc/victim"), "precious");
  EXPECT_TRUE(Logged(*box, "successfully backup image for System Migration in path (/tmpRoot/.nimb/patch)."));
  EXPECT_FALSE(RootMounted(*box));

  const std::string patch = kPatch;
  EXPECT_EQ(box->ReadDiskFile("/dev/sda1", patch + "/zImage"), std::string(5000, 'k') + "kernel");
  EXPECT_EQ(box->ReadDiskFile("/dev/sda1", patch + "/rd.gz"), "ramdisk");
  EXPECT_EQ(box->ReadDiskFile("/dev/sda1", patch + "/sas_fw_upgrade_tool/tool"), "#!/bin/sh\necho sas\n");
  for (const char* absent : {"old.bin", "hda1.tgz", "Nimblogy.sig", "packages"}) {
    EXPECT_FALSE(box->ReadDiskFile("/dev/sda1", patch + "/" + absent).has_value()) << absent;
  }
  // The patch's list: the archive's lines of exactly the copied names.
  const std::string archiveList = box->ReadFile(std::string(kArchiveDir) + "/checksum.nimb").value_or("");
  const std::string list = box->ReadDiskFile("/dev/sda1", patch + "/checksum.nimb").value_or("");
  std::multiset<std::string> lines, expected;
  for (size_t pos = 0, eol; (eol = list.find('\n', pos)) != std::string::npos; pos = eol + 1) lines.insert(list.substr(pos, eol - pos));
  for (size_t pos = 0, eol; (eol = archiveList.find('\n', pos)) != std::string::npos; pos = eol + 1) {
    const std::string line = archiveList.substr(pos, eol - pos);
    if (line.find("hda1.tgz") == std::string::npos) expected.insert(line);
  }
  EXPECT_EQ(lines, expected);

  // The recover-patch check on the mounted root partition: good, then one byte changed.
  ASSERT_EQ(box->Run({"/bin/mount", "/dev/sda1", "/tmpRoot"}).status, 0);
  EXPECT_EQ(box->Run({"/usr/bin/stat", "-c", "%a", "/tmpRoot/.nimb/patch/checksum.nimb"}).out, "644\n");
  EXPECT_EQ(box->Run({kUpdateDir + "/updater", "-a", "/tmpRoot"}).status, 0);
  ASSERT_TRUE(box->WriteFile("/tmpRoot/.nimb/patch/rd.gz", "ramdisX"));
  EXPECT_EQ(box->Run({kUpdateDir + "/updater", "-a", "/tmpRoot"}).status, 255);
  EXPECT_TRUE(Logged(*box, "fail to verify recover patch at /tmpRoot/.nimb/patch"));
  EXPECT_EQ(box->Run({"/bin/umount", "/tmpRoot"}).status, 0);
}

struct BackupFailure {
  std::string name;
  std::vector<std::string> listed;  // names with a line in the archive's list
  int extraFiles;                   // more regular files in the archive directory
  bool rootDisk;
  bool onlyExcluded;                // the archive holds only excluded files
  std::vector<std::string> logged;
};

TEST(MigrationBackup, FailuresUnmountTheRootPartition) {
  SIM_REQUIRE_ROOT();
  const std::string patchPath = "/tmpRoot/.nimb/patch";
  const std::vector<BackupFailure> cases = {
      {"grep finds no line for a name", {"zImage", "sas_fw_upgrade_tool/tool"}, 0, true, false,
       {"failed to get checksum, file(rd.gz), Error[1]", "fail to back up image to " + patchPath}},
      {"a 33rd name", {"zImage", "rd.gz", "sas_fw_upgrade_tool/tool"}, 30, true, false,
       {"not enough space for rgszPathInfo[][]", "fail to get system patch file names"}},
      {"no root partition", {"zImage", "rd.gz", "sas_fw_upgrade_tool/tool"}, 0, false, false,
       {"fail to mount root partition at /tmpRoot"}},
      {"no names: no list to copy", {}, 0, true, true,
       {"failed to update recover patch checksum", "fail to back up image to " + patchPath}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Scenario s = MigrationAppliance();
    if (!c.rootDisk) s.disks.pop_back();
    for (int i = 0; i < c.extraFiles; ++i) s.files[std::string(kArchiveDir) + "/extra" + std::to_string(i)] = "x";
    if (c.onlyExcluded) {
      for (const char* name : {"/zImage", "/rd.gz", "/sas_fw_upgrade_tool/tool", "/packages/a.spk"}) {
        s.files.erase(kArchiveDir + std::string(name));
      }
    }
    std::string error;
    auto box = sim::Sandbox::Create(s, &error);
    ASSERT_TRUE(box) << error;
    sim::RunInSandbox(*box, [&] {
      WriteArchiveList(c.listed);
      ASSERT_EQ(chdir(kArchiveDir), 0);
      EXPECT_NE(UPDTBackupImageForMigration(), 0);
    });
    for (const auto& text : c.logged) EXPECT_TRUE(Logged(*box, text)) << text;
    EXPECT_FALSE(Logged(*box, "successfully backup image"));
    EXPECT_FALSE(RootMounted(*box));
  }
}

// A root partition with too little room is only warned about; the copy is still tried (and
// here fails).
TEST(MigrationBackup, TooLittleRoomIsOnlyLoggedAndTheCopyIsTried) {
  SIM_REQUIRE_ROOT();
  sim::Scenario s = MigrationAppliance();
  s.disks.back().size_bytes = 4 << 20;
  s.files[std::string(kArchiveDir) + "/zImage"] = std::string(6 << 20, 'z');
  std::string error;
  auto box = sim::Sandbox::Create(s, &error);
  ASSERT_TRUE(box) << error;
  sim::RunInSandbox(*box, [] {
    WriteArchiveList({"zImage", "rd.gz", "sas_fw_upgrade_tool/tool"});
    ASSERT_EQ(chdir(kArchiveDir), 0);
    EXPECT_NE(UPDTBackupImageForMigration(), 0);
  });
  EXPECT_TRUE(Logged(*box, "not enough space."));
  EXPECT_TRUE(Logged(*box, "fail to backup image files. file(zImage), to path(/tmpRoot/.nimb/patch)"));
  EXPECT_FALSE(RootMounted(*box));
}

// The driver: a failed backup ends a dual-head model's update with 61 and the rollback; other
// models complete the update without a refreshed recover patch.
TEST(MigrationBackup, FailureIsFatalOnlyOnDualHeadModels) {
  SIM_REQUIRE_ROOT();
  for (const bool dualHead : {true, false}) {
    SCOPED_TRACE(dualHead ? "dual head" : "single controller");
    sim::Scenario s = MigrationAppliance();
    s.files["/etc.defaults/nimbinfo.conf"] = std::string("unique=\"nimb_x86_64_ds1\"\nsupport_dual_head=\"") +
                                             (dualHead ? "yes" : "no") + "\"\n";
    // The archive's list has no line for "updater" and "VERSION": grep finds nothing for them.
    const auto run = oxn_test::RunUpdater(s, {});
    ASSERT_TRUE(run.box);
    EXPECT_TRUE(run.Logged("failed to get checksum, file("));
    EXPECT_TRUE(run.Logged("Error[1]"));
    EXPECT_FALSE(RootMounted(*run.box));
    if (dualHead) {
      EXPECT_EQ(run.result.status, 61);
      EXPECT_EQ(run.records.back(), Record('C', -61));
      EXPECT_TRUE(run.Logged("Failed to backup image"));
      EXPECT_EQ(run.box->ReadFile("/proc/sys/kernel/nimb_install_flag"), "0");  // rolled back and unlocked
      EXPECT_FALSE(run.BackupFolderKept());
      EXPECT_THAT(run.UpdateLog(), HasSubstr("Failed to accomplish the update! (errno = 61)"));
    } else {
      EXPECT_EQ(run.result.status, 0);
      EXPECT_FALSE(run.Logged("Failed to backup image"));
      EXPECT_EQ(run.records.back(), Record('R', 0));
    }
  }
}

// -i backs up in a small update too; a plugbox model never does.
TEST(MigrationBackup, SmallUpdateOnlyWithIAndNeverOnAPlugbox) {
  SIM_REQUIRE_ROOT();
  struct Case {
    std::vector<std::string> options;
    bool plugbox;
    bool backedUp;
  };
  for (const auto& c : std::vector<Case>{{{"-r", "/volume1"}, false, false},
                                         {{"-r", "/volume1", "-i"}, false, true},
                                         {{}, true, false}}) {
    SCOPED_TRACE(::testing::PrintToString(c.options) + (c.plugbox ? " plugbox" : ""));
    sim::Scenario s = MigrationAppliance();
    s.files["/etc.defaults/nimbinfo.conf"] =
        std::string("unique=\"nimb_x86_64_ds1\"\nplugbox=\"") + (c.plugbox ? "yes" : "no") + "\"\n";
    const auto run = oxn_test::RunUpdater(s, c.options);
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 0);
    // The update directory holds files without lines in its (missing) list: a backup that runs fails.
    EXPECT_EQ(run.Logged("fail to back up image to /tmpRoot/.nimb/patch"), c.backedUp);
  }
}

}  // namespace
