// The flash stage through the real updater on loop-backed ext2 boot partitions: what the
// partition holds afterwards (files and checksum list), the progress records, the exit status,
// the log, the rollback, and the boot lock around it all.
#include <sys/sem.h>
#include <syslog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/core/bootlock/boot_lock.h"
#include "sim/boot_archive.h"
#include "tests/driver/driver_fixture.h"
#include "updater/bootmedia/bootmedia.h"

namespace oxn_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using oxn_test::PartitionFiles;
using Files = std::map<std::string, std::string>;

// A normal appliance whose boot partition 2 holds `partition` (with their checksum list unless
// the map names one) and whose archive carries `archive` (with its list).
sim::Scenario Appliance(const Files& partition = OldBootFiles(), const Files& archive = NewBootFiles()) {
  auto s = NormalAppliance();
  s.disks = {sim::BootPartition("/dev/nimbboot2", partition, partition.count("checksum.nimb") == 0)};
  for (const auto& [name, content] : NewBootFiles()) s.files.erase(kUpdateDir + "/" + name);
  sim::AddBootArchive(s, kUpdateDir, archive);
  return s;
}

// The old partition as it was built: its files and their checksum list.
Files WithList(const Files& files) {
  Files all = files;
  all["checksum.nimb"] = sim::BootPartition("/dev/x", files).files.at("/checksum.nimb");
  return all;
}

// The lines of the archive's list that name a file, in the order given.
std::string ListLines(const std::string& list, const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    std::istringstream in(list);
    for (std::string line; std::getline(in, line);) {
      if (line.find(" " + name + " ") != std::string::npos) out += line + "\n";
    }
  }
  return out;
}

// Inside the sandbox: the partition verifies against its own checksum list.
void ExpectPartitionVerifies(sim::Sandbox& box) {
  sim::RunInSandbox(box, [] {
    ASSERT_EQ(NIMBBoot2Mount(), 0);
    EXPECT_EQ(NIMBBootVerifyPatch(kBootMountPoint), 0);
    EXPECT_EQ(NIMBBoot2Umount(), 0);
  });
}

// Inside the sandbox: the boot lock is free (or, with held, held by someone else) and nothing is
// mounted at the boot mount point.
void ExpectBootLock(sim::Sandbox& box, int semValue, const std::string& installFlag) {
  sim::RunInSandbox(box, [&] {
    const int id = semget(kBootSemKey, 1, 0);
    ASSERT_GE(id, 0);
    EXPECT_EQ(semctl(id, 0, GETVAL), semValue);
  });
  EXPECT_EQ(box.ReadFile("/proc/sys/kernel/nimb_install_flag"), installFlag);
}

bool IsMounted(sim::Sandbox& box, const std::string& point) {
  return box.Run({"/bin/cat", "/proc/mounts"}).out.find(" " + point + " ") != std::string::npos;
}

int CountLogged(const UpdaterRun& run, const std::string& text) {
  int n = 0;
  for (const auto& r : run.box->Syslog()) n += r.text.find(text) != std::string::npos;
  return n;
}

const std::vector<std::string> kFullRecords = {Record('A', 10), Record('P', 0),  Record('P', 10), Record('P', 30),
                                               Record('P', 40), Record('P', 60), Record('P', 70), Record('P', 80),
                                               Record('P', 100)};

TEST(FlashStage, CleanUpdateInstallsTheImagesAndTheirListAndRemovesWhatMustNotStay) {
  Files old = OldBootFiles();
  old["VERSION"] = "old version record";
  old["i211Tools.tgz"] = "old tool";
  old["realtek-r8168-pg-tools.txz"] = "old tool";
  auto s = Appliance(old);
  const auto run = RunUpdater(s, {});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 0);
  ASSERT_GE(run.records.size(), kFullRecords.size());
  EXPECT_THAT(std::vector<std::string>(run.records.begin(), run.records.begin() + 9), ElementsAreArray(kFullRecords));

  const std::string archiveList = run.box->ReadFile(kUpdateDir + "/checksum.nimb").value_or("");
  Files expected = NewBootFiles();
  expected["checksum.nimb"] = ListLines(archiveList, {"zImage", "rd.gz", "grub_cksum.nimb"});
  EXPECT_EQ(PartitionFiles(*run.box), expected);  // VERSION, updater and the tool archives are gone
  ExpectPartitionVerifies(*run.box);

  EXPECT_TRUE(run.Logged("Skip bootloader update, no uboot_do_upd.sh exists"));
  EXPECT_TRUE(run.Logged("file [/tmp/bootmnt/updater] is being removed"));
  EXPECT_FALSE(run.Logged("failed to verify images"));
  EXPECT_FALSE(run.BackupFolderKept());
  ExpectBootLock(*run.box, 1, "0");
  EXPECT_FALSE(IsMounted(*run.box, kBootMountPoint));
}

// "updater" and "VERSION" never stay on the partition, nor "hda1.tgz" on a model that does not
// boot from eMMC; with eMMC boot the system archive is installed and listed like the images.
TEST(FlashStage, SystemArchiveStaysOnlyWithEmmcBoot) {
  for (const bool emmc : {false, true}) {
    SCOPED_TRACE(emmc ? "eMMC boot" : "disk boot");
    Files old = OldBootFiles();
    old["hda1.tgz"] = "old system";
    old["updater"] = "old updater";
    Files archive = NewBootFiles();
    archive["hda1.tgz"] = "new system";
    auto s = Appliance(old, archive);
    s.files["/etc.defaults/nimbinfo.conf"] =
        std::string("unique=\"nimb_x86_64_ds1\"\nsupport_emmc_boot=\"") + (emmc ? "yes" : "no") + "\"\n";
    // "new system" is no xz data: with sizes of 0 the copy stage moves it as it is instead of
    // decompressing it.
    s.files[kUpdateDir + "/VERSION"] =
        "unique=\"nimb_x86_64_ds1\"\nmajorversion=\"7\"\nminorversion=\"2\"\nbuildphase=\"GM\"\n"
        "buildnumber=\"64570\"\nproductversion=\"7.2\"\nextractsize=\"0\"\npackageextractsize=\"0\"\n"
        "indexdbextractsize=\"0\"\nnimbhdpackimgextractsize=\"0\"\n";
    const auto run = RunUpdater(s, {});
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 0);
    const Files files = PartitionFiles(*run.box);
    EXPECT_EQ(files.count("updater"), 0u);
    EXPECT_EQ(files.count("VERSION"), 0u);
    if (emmc) {
      EXPECT_EQ(files.at("hda1.tgz"), "new system");
      EXPECT_THAT(files.at("checksum.nimb"), HasSubstr(" hda1.tgz "));
    } else {
      EXPECT_EQ(files.count("hda1.tgz"), 0u);
      EXPECT_THAT(files.at("checksum.nimb"), Not(HasSubstr(" hda1.tgz ")));
    }
    ExpectPartitionVerifies(*run.box);
  }
}

TEST(FlashStage, ArchiveWithoutARequiredFileStopsBeforeThePartitionIsTouched) {
  Files archive = NewBootFiles();
  archive.erase("grub_cksum.nimb");
  const auto run = RunUpdater(Appliance(OldBootFiles(), archive), {});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 19);
  EXPECT_THAT(run.records, ElementsAre(Record('A', 10), Record('P', 0), Record('P', 10), Record('P', -19)));
  EXPECT_TRUE(run.Logged("Lake of grub_cksum.nimb for upgrade"));
  EXPECT_TRUE(run.Logged("fail to initialize patch info"));
  EXPECT_EQ(PartitionFiles(*run.box), WithList(OldBootFiles()));
  ExpectBootLock(*run.box, 1, "0");
}

// The sync after each install damages the new kernel on its first n calls.
TEST(FlashStage, VerificationIsRetriedFiveTimesThenRolledBackToExactlyTheOldFiles) {
  for (const int damaged : {4, 5}) {
    SCOPED_TRACE(std::to_string(damaged) + " damaged installs");
    // The partition has no ram disk (the archive adds one), and a copy of one left in the backup
    // folder by an earlier run must not come back.
    Files old = OldBootFiles();
    old.erase("rd.gz");
    auto s = Appliance(old);
    s.files["/volume1/nimbb@ckup/rd.gz"] = "stale ram disk";
    s.stubs.push_back(sim::DamagingSync("zImage", damaged));
    const auto run = RunUpdater(s, {});
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.box->Calls("/bin/sync").size(), 5u);
    EXPECT_EQ(CountLogged(run, "failed to verify images, retry"), damaged);
    if (damaged == 4) {
      EXPECT_EQ(run.result.status, 0);
      EXPECT_TRUE(run.Logged("failed to verify images, retry 3"));
      EXPECT_EQ(PartitionFiles(*run.box).at("zImage"), NewBootFiles().at("zImage"));
      ExpectPartitionVerifies(*run.box);
      continue;
    }
    EXPECT_EQ(run.result.status, 21);
    EXPECT_TRUE(run.Logged("failed to verify images, retry 4"));
    ASSERT_FALSE(run.records.empty());
    EXPECT_EQ(run.records.back(), Record('P', -21));
    EXPECT_THAT(run.records, Not(Contains(Record('P', 70))));
    EXPECT_EQ(PartitionFiles(*run.box), WithList(old));  // byte for byte; the added ram disk removed
    EXPECT_FALSE(run.Logged("fail to rollback flash"));
    EXPECT_FALSE(run.BackupFolderKept());
    ExpectBootLock(*run.box, 1, "0");
    EXPECT_FALSE(IsMounted(*run.box, kBootMountPoint));
  }
}

// The backup goes to a target volume that has no room for the old kernel.
TEST(FlashStage, RequiredFileThatCannotBeBackedUpEndsWith15AndChangesNothing) {
  Files old = OldBootFiles();
  old["zImage"] = std::string(512 << 10, 'k');
  auto s = Appliance(old);
  s.volumes.push_back({"/volume2", 256 << 10});
  const auto run = RunUpdater(s, {"-v", "/volume2"});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 15);
  EXPECT_THAT(run.records, ElementsAre(Record('A', 10), Record('P', 0), Record('P', 10), Record('P', 30),
                                       Record('P', -15)));
  EXPECT_TRUE(run.Logged("fail to backup images. /bin/cp -f '/tmp/bootmnt/zImage' '/volume2/nimbb@ckup'"));
  EXPECT_TRUE(run.Logged("failed to backup images"));
  EXPECT_EQ(PartitionFiles(*run.box), WithList(old));
  ExpectBootLock(*run.box, 1, "0");
}

// The new ram disk does not fit the boot partition: the install fails after the new kernel is in
// place. Outside a group update the old images are put back before the run ends (no rollback, the
// backup folder stays); a group update has no backup and leaves what the install did.
TEST(FlashStage, InstallThatFailsHalfwayRestoresTheOldImagesOutsideAGroupUpdate) {
  for (const bool group : {false, true}) {
    SCOPED_TRACE(group ? "group update" : "full update");
    Files archive = NewBootFiles();
    archive["rd.gz"] = std::string(3 << 20, 'r');
    auto s = Appliance(OldBootFiles(), archive);
    s.disks[0].size_bytes = 2 << 20;
    s.files.erase("/volume1/nimbb@ckup/zImage");
    const auto run = RunUpdater(s, group ? std::vector<std::string>{"-g"} : std::vector<std::string>{});
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 16);
    EXPECT_THAT(run.records, ElementsAre(Record('A', 10), Record('P', 0), Record('P', 10), Record('P', 30),
                                         Record('P', 40), Record('P', -16)));
    EXPECT_TRUE(run.Logged("fail to install patch."));
    EXPECT_TRUE(run.Logged("failed to install images"));
    EXPECT_FALSE(run.Logged("fail to rollback flash"));
    if (group) {
      EXPECT_FALSE(run.Logged("Restoring"));
      EXPECT_EQ(PartitionFiles(*run.box).at("zImage"), NewBootFiles().at("zImage"));
      EXPECT_FALSE(run.BackupFolderKept());
    } else {
      EXPECT_EQ(PartitionFiles(*run.box), WithList(OldBootFiles()));
      EXPECT_EQ(run.box->ReadFile("/volume1/nimbb@ckup/zImage"), OldBootFiles().at("zImage"));
    }
    ExpectBootLock(*run.box, 1, "0");
    EXPECT_FALSE(IsMounted(*run.box, kBootMountPoint));
  }
}

TEST(FlashStage, GroupUpdateNeverBacksUpAndEndsAtTheFirstFailedVerification) {
  auto s = Appliance();
  s.files.erase("/volume1/nimbb@ckup/zImage");
  s.stubs.push_back(sim::DamagingSync("zImage", 1));
  const auto run = RunUpdater(s, {"-g"});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 21);
  EXPECT_EQ(run.box->Calls("/bin/sync").size(), 1u);
  EXPECT_TRUE(run.Logged("failed to verify images, retry 0"));
  EXPECT_EQ(run.records.back(), Record('P', -21));
  EXPECT_FALSE(run.box->Exists("/volume1/nimbb@ckup"));
  // Nothing restored: the partition keeps the (damaged) new kernel.
  EXPECT_EQ(PartitionFiles(*run.box).at("zImage"), NewBootFiles().at("zImage") + "X");
  ExpectBootLock(*run.box, 1, "0");
}

TEST(FlashStage, SmallUpdateNeverVerifiesAndKeepsThePartitionsList) {
  auto s = Appliance();
  s.stubs.push_back(sim::DamagingSync("zImage", 5));
  const auto run = RunUpdater(s, {"-r", "/volume1"});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.box->Calls("/bin/sync").size(), 1u);
  EXPECT_TRUE(run.box->Calls("/usr/bin/cksum").empty());
  EXPECT_THAT(run.records, Contains(Record('P', 70)));
  const Files files = PartitionFiles(*run.box);
  EXPECT_EQ(files.at("checksum.nimb"), WithList(OldBootFiles()).at("checksum.nimb"));
  EXPECT_EQ(files.at("rd.gz"), NewBootFiles().at("rd.gz"));
  EXPECT_FALSE(run.Logged("checksum generated by"));
}

TEST(FlashStage, BootPartitionThatCannotBeMountedEndsBeforeTheFlashRecords) {
  auto s = Appliance();
  s.disks.clear();
  const auto run = RunUpdater(s, {});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 21);
  EXPECT_THAT(run.records, ElementsAre(Record('A', -21)));
  EXPECT_TRUE(run.Logged("Failed to mount boot partition"));
  EXPECT_TRUE(run.box->Exists("/volume1/nimbb@ckup/zImage"));  // an earlier run's folder is left alone
}

TEST(FlashStage, BootloaderScriptRunsWithGOnlyInAGroupUpdateAndItsStatusIsIgnored) {
  for (const bool group : {false, true}) {
    SCOPED_TRACE(group ? "group update" : "full update");
    auto s = Appliance();
    s.files[kUpdateDir + "/uboot_do_upd.sh"] = sim::BootloaderScript(3);
    s.stubs.push_back(sim::BootloaderRecorder());
    const auto run = RunUpdater(s, group ? std::vector<std::string>{"-g"} : std::vector<std::string>{});
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 0);
    const auto calls = run.box->Calls(sim::kBootloaderRecorder);
    ASSERT_EQ(calls.size(), 1u);
    if (group) {
      EXPECT_THAT(calls[0].argv, ElementsAre(sim::kBootloaderRecorder, "-g"));
    } else {
      EXPECT_THAT(calls[0].argv, ElementsAre(sim::kBootloaderRecorder));
    }
    EXPECT_EQ(calls[0].cwd, kUpdateDir);
  }
}

// Late failures after a good install: a BIOS update that fails rolls the boot images back,
// except in a group update.
TEST(FlashStage, BiosFailureAfterAGoodInstallRollsBackOutsideAGroupUpdate) {
  for (const bool group : {false, true}) {
    SCOPED_TRACE(group ? "group update" : "full update");
    auto s = Appliance();
    s.files[kUpdateDir + "/bios.ROM"] = "image";  // without its flasher configuration
    const auto run = RunUpdater(s, group ? std::vector<std::string>{"-g"} : std::vector<std::string>{});
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 21);
    EXPECT_THAT(run.records, Contains(Record('P', 80)));
    EXPECT_EQ(run.records.back(), Record('P', -21));
    EXPECT_TRUE(run.Logged("fail to upgrade BIOS"));
    EXPECT_EQ(PartitionFiles(*run.box).at("zImage"), (group ? NewBootFiles() : OldBootFiles()).at("zImage"));
    if (!group) {
      EXPECT_EQ(PartitionFiles(*run.box), WithList(OldBootFiles()));
      EXPECT_TRUE(run.Logged("Restoring [zImage]"));
    } else {
      EXPECT_FALSE(run.Logged("Restoring"));
    }
    ExpectBootLock(*run.box, 1, "0");
  }
}

// The new images are installed, but the partition cannot be mounted again for the check (its
// device node is gone for that one mount): the rollback mounts it and puts the old images back
// instead of leaving new boot files with the old system.
TEST(FlashStage, PartitionThatCannotBeMountedForTheCheckIsRolledBack) {
  auto s = Appliance();
  sim::Stub mkdir;
  mkdir.path = "/bin/mkdir";
  mkdir.shell =
      "for a in \"$@\"; do :; done; [ \"$1\" = -p ] && shift; install -d \"$@\"; "
      "if [ \"$a\" = /tmp/bootmnt ]; then "
      "n=$(cat /.sim/mkdir-count 2>/dev/null || echo 0); n=$((n + 1)); echo \"$n\" > /.sim/mkdir-count; "
      // mounts 1-3 remove the tool archives, 4 is the install, 5 the check, 6 the rollback
      "if [ \"$n\" = 5 ]; then mv /dev/nimbboot2 /dev/nimbboot2.away; fi; "
      "if [ \"$n\" = 6 ]; then mv /dev/nimbboot2.away /dev/nimbboot2; fi; fi";
  s.stubs.push_back(mkdir);
  const auto run = RunUpdater(s, {});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 21);
  EXPECT_EQ(run.records.back(), Record('P', -21));
  EXPECT_TRUE(run.Logged("fail to unlock boot partition"));
  EXPECT_FALSE(run.Logged("fail to rollback flash"));
  EXPECT_EQ(PartitionFiles(*run.box), WithList(OldBootFiles()));
  ExpectBootLock(*run.box, 1, "0");
}

// A rollback whose own mount fails: the partition keeps the new images, so the backup folder
// (the only copy of the old ones) stays, and the run ends through the epilogue.
TEST(FlashStage, RollbackThatCannotMountThePartitionKeepsTheBackupFolder) {
  auto s = Appliance();
  s.files[kUpdateDir + "/bios.ROM"] = "image";  // without its flasher configuration: rollback
  sim::Stub mkdir;
  mkdir.path = "/bin/mkdir";
  mkdir.shell =
      "for a in \"$@\"; do :; done; [ \"$1\" = -p ] && shift; install -d \"$@\"; "
      "if [ \"$a\" = /tmp/bootmnt ]; then "
      "n=$(cat /.sim/mkdir-count 2>/dev/null || echo 0); n=$((n + 1)); echo \"$n\" > /.sim/mkdir-count; "
      // mounts 1-3 remove the tool archives, 4 is the install, 5 the check, 6 the rollback
      "if [ \"$n\" = 6 ]; then mv /dev/nimbboot2 /dev/nimbboot2.away; fi; fi";
  s.stubs.push_back(mkdir);
  const auto run = RunUpdater(s, {});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 21);
  EXPECT_EQ(run.records.back(), Record('P', -21));
  EXPECT_TRUE(run.Logged("fail to upgrade BIOS"));
  EXPECT_TRUE(run.Logged("fail to rollback flash (mount)"));
  EXPECT_FALSE(run.Logged("Restoring"));
  for (const auto& [name, content] : WithList(OldBootFiles())) {
    EXPECT_EQ(run.box->ReadFile("/volume1/nimbb@ckup/" + name), content) << name;
  }
  ASSERT_EQ(run.box->Run({"/bin/mv", "/dev/nimbboot2.away", "/dev/nimbboot2"}).status, 0);
  EXPECT_EQ(PartitionFiles(*run.box).at("zImage"), NewBootFiles().at("zImage"));
  ExpectBootLock(*run.box, 1, "0");
}

// The rollback removes what the copy stage places on the target volume (here left by an earlier
// run that was not booted yet), but not the checksum list.
TEST(FlashStage, RollbackRemovesThePlacedUpgradeFiles) {
  auto s = Appliance();
  s.files[kUpdateDir + "/bios.ROM"] = "image";  // without its flasher configuration: rollback
  for (const char* name : {"NimbUpgrade.tar", "NimbUpgrade.tar.gz", "NimbUpgradeIndexdb.txz",
                           "NimbUpgradeNimbhdpackImg.txz", "NimbUpgradePackages/a.spk", "sas_fw_upgrade_tool/tool",
                           "checksum.nimb"}) {
    s.files[std::string("/volume1/") + name] = "placed";
  }
  const auto run = RunUpdater(s, {});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 21);
  EXPECT_TRUE(run.Logged("Restoring [zImage]"));
  for (const char* name : {"NimbUpgrade.tar", "NimbUpgrade.tar.gz", "NimbUpgradeIndexdb.txz",
                           "NimbUpgradeNimbhdpackImg.txz", "NimbUpgradePackages", "sas_fw_upgrade_tool"}) {
    EXPECT_FALSE(run.box->Exists(std::string("/volume1/") + name)) << name;
  }
  EXPECT_EQ(run.box->ReadFile("/volume1/checksum.nimb"), "placed");
  EXPECT_EQ(PartitionFiles(*run.box), WithList(OldBootFiles()));
}

// A command word with a directory, relative to the working directory: the stage enters the
// update directory recorded at the start, not the command word's directory again.
TEST(FlashStage, RelativeCommandWordWithADirectoryReachesTheFlashStage) {
  const auto run = RunUpdater(Appliance(), {}, {"/bin/sh", "-c", "cd /volume1 && exec upd@te/updater"});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 0);
  EXPECT_THAT(run.records, Contains(Record('P', 0)));
  EXPECT_EQ(PartitionFiles(*run.box).at("zImage"), NewBootFiles().at("zImage"));
}

// Row 3 is "vender" in the archive, in its list and on the partition after the copy.
TEST(FlashStage, ArchiveWithVenderInstallsAndVerifies) {
  Files archive = NewBootFiles();
  archive["vender"] = "vendor data";
  const auto run = RunUpdater(Appliance(OldBootFiles(), archive), {});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 0);
  const Files files = PartitionFiles(*run.box);
  EXPECT_EQ(files.at("vender"), "vendor data");
  EXPECT_THAT(files.at("checksum.nimb"), HasSubstr(" vender "));
  ExpectPartitionVerifies(*run.box);
}

// Row 3 is kept on the partition as "vender", the name the archive gives it (every update leaves
// it there), or as "vendor" from older systems: the rollback puts back exactly the old set under
// its own names, so that the partition verifies against its old list again.
TEST(FlashStage, RollbackRestoresRow3UnderTheNameThePartitionHeld) {
  struct Case {
    const char* name;
    Files old;
  };
  Files withVender = OldBootFiles();
  withVender["vender"] = "old vendor data";
  Files withVendor = OldBootFiles();
  withVendor["vendor"] = "old vendor data";
  const Case cases[] = {{"vender", withVender}, {"vendor", withVendor}, {"none", OldBootFiles()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files archive = NewBootFiles();
    archive["vender"] = "new vendor data";
    auto s = Appliance(c.old, archive);
    s.files[kUpdateDir + "/bios.ROM"] = "image";  // without its flasher configuration: rollback
    const auto run = RunUpdater(s, {});
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 21);
    EXPECT_TRUE(run.Logged("fail to upgrade BIOS"));
    EXPECT_EQ(PartitionFiles(*run.box), WithList(c.old));
    ExpectPartitionVerifies(*run.box);
    EXPECT_FALSE(run.Logged("fail to rollback flash"));
    EXPECT_FALSE(run.BackupFolderKept());
  }
}

// The partition as a killed install or a failed restore leaves it: the new kernel with the old
// rest and the old list, so that it fails its own list.
Files MixedPartition() {
  Files mixed = OldBootFiles();
  mixed["zImage"] = NewBootFiles().at("zImage");
  mixed["checksum.nimb"] = WithList(OldBootFiles()).at("checksum.nimb");
  return mixed;
}

// The backup folder that the run before left: the complete old set with its list.
void AddKeptFolder(sim::Scenario& s, const Files& old) {
  for (const auto& [name, content] : WithList(old)) s.files["/volume1/nimbb@ckup/" + name] = content;
}

// The backup folder is the only copy of the old set while the partition fails its list: the next
// run restores from it before anything else, and its own rollback then brings back that old set
// (not the damaged files it found). A restore that cannot make the partition verify (its copies
// killed twice) ends the run with 15 before the install, the folder kept as it was. A folder that
// is no complete set (it fails its own list) is not restored from.
TEST(FlashStage, KeptBackupFolderIsRestoredBeforeTheNextBackup) {
  enum Folder { kComplete, kRestoreFails, kIncomplete };
  for (const Folder folder : {kComplete, kRestoreFails, kIncomplete}) {
    SCOPED_TRACE(folder == kComplete ? "complete folder" : folder == kRestoreFails ? "restore fails" : "incomplete");
    auto s = Appliance(MixedPartition());
    AddKeptFolder(s, OldBootFiles());
    if (folder == kIncomplete) s.files["/volume1/nimbb@ckup/zImage"] = "old kernel, damaged";
    if (folder == kRestoreFails) s.stubs.push_back(sim::KilledRestoreCopy("zImage", 2));
    s.files[kUpdateDir + "/bios.ROM"] = "image";  // without its flasher configuration: rollback
    const auto run = RunUpdater(s, {});
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.Logged("restoring it from /volume1/nimbb@ckup first"), folder != kIncomplete);
    ASSERT_FALSE(run.records.empty());
    EXPECT_EQ(run.Progress(), run.records.back());
    if (folder == kComplete) {
      EXPECT_EQ(run.result.status, 21);
      EXPECT_TRUE(run.Logged("fail to upgrade BIOS"));
      EXPECT_EQ(PartitionFiles(*run.box), WithList(OldBootFiles()));
      EXPECT_FALSE(run.Logged("fail to rollback flash"));
      EXPECT_FALSE(run.BackupFolderKept());
    } else if (folder == kRestoreFails) {
      EXPECT_EQ(run.result.status, 15);
      EXPECT_EQ(run.records.back(), Record('P', -15));
      EXPECT_FALSE(run.Logged("is being copied to"));
      for (const auto& [name, content] : WithList(OldBootFiles())) {
        EXPECT_EQ(run.box->ReadFile("/volume1/nimbb@ckup/" + name), content) << name;
      }
    } else {
      EXPECT_TRUE(run.Logged("/volume1/nimbb@ckup is no complete copy of the boot files"));
      EXPECT_EQ(run.result.status, 21);
    }
    ExpectBootLock(*run.box, 1, "0");
    EXPECT_FALSE(IsMounted(*run.box, kBootMountPoint));
  }
}

// The rollback's copy of the old kernel is killed halfway: a copy that fails is tried once more
// after the half-written file is removed. Only when that fails too does the restore fail; the
// backup folder then stays with the intact old kernel.
TEST(FlashStage, RestoreCopyThatFailsIsRetriedOnce) {
  for (const int killed : {1, 2}) {
    SCOPED_TRACE(std::to_string(killed) + " killed copies");
    auto s = Appliance();
    s.files[kUpdateDir + "/bios.ROM"] = "image";  // without its flasher configuration: rollback
    s.stubs.push_back(sim::KilledRestoreCopy("zImage", killed));
    const auto run = RunUpdater(s, {});
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 21);
    EXPECT_EQ(run.records.back(), Record('P', -21));
    EXPECT_EQ(run.Progress(), run.records.back());
    if (killed == 1) {
      EXPECT_EQ(PartitionFiles(*run.box), WithList(OldBootFiles()));
      EXPECT_FALSE(run.Logged("fail to rollback flash"));
      EXPECT_FALSE(run.BackupFolderKept());
    } else {
      EXPECT_TRUE(run.Logged("Restore [zImage] fail"));
      EXPECT_TRUE(run.Logged("fail to rollback flash (restore)"));
      EXPECT_NE(PartitionFiles(*run.box).at("zImage"), OldBootFiles().at("zImage"));
      EXPECT_EQ(run.box->ReadFile("/volume1/nimbb@ckup/zImage"), OldBootFiles().at("zImage"));
      // The other rows were still restored.
      EXPECT_EQ(PartitionFiles(*run.box).at("rd.gz"), OldBootFiles().at("rd.gz"));
    }
    ExpectBootLock(*run.box, 1, "0");
  }
}

// A restore that fails for a real reason: the rollback's old kernel does not fit beside the new,
// larger ram disk on a full partition. The folder stays; the next run (without the failing BIOS
// step) restores from it first and completes the update.
TEST(FlashStage, RestoreThatFailsOnAFullPartitionKeepsTheFolderForTheNextRun) {
  Files old = OldBootFiles();
  old["zImage"] = std::string(1100 << 10, 'k');
  Files archive = NewBootFiles();
  archive["rd.gz"] = std::string(1100 << 10, 'r');
  auto s = Appliance(old, archive);
  s.disks[0].size_bytes = 2 << 20;
  s.files.erase("/volume1/nimbb@ckup/zImage");
  s.files[kUpdateDir + "/bios.ROM"] = "image";  // without its flasher configuration: rollback
  auto run = RunUpdater(s, {});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 21);
  EXPECT_EQ(run.Progress(), Record('P', -21));
  EXPECT_TRUE(run.Logged("Restore [zImage] fail"));
  EXPECT_TRUE(run.Logged("fail to rollback flash (restore)"));
  EXPECT_EQ(run.box->ReadFile("/volume1/nimbb@ckup/zImage"), old.at("zImage"));
  EXPECT_EQ(run.box->ReadFile("/volume1/nimbb@ckup/checksum.nimb"), WithList(old).at("checksum.nimb"));

  ASSERT_TRUE(run.box->Remove(kUpdateDir + "/bios.ROM"));
  const auto again = run.box->Run({kUpdateDir + "/updater"});
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(run.Logged("restoring it from /volume1/nimbb@ckup first"));
  EXPECT_EQ(PartitionFiles(*run.box).at("rd.gz"), archive.at("rd.gz"));
  EXPECT_EQ(PartitionFiles(*run.box).at("zImage"), archive.at("zImage"));
  ExpectPartitionVerifies(*run.box);
  EXPECT_FALSE(run.BackupFolderKept());
  EXPECT_EQ(run.box->ProgressRecords().back(), Record('R', 0));
}

// The whole update is killed while it copies the new ram disk (after the new kernel): the
// partition still verifies against its own list (every new file is staged beside its target
// first), and the re-run completes the update.
TEST(FlashStage, KillDuringTheInstallLeavesAVerifyingPartitionAndTheReRunCompletes) {
  auto s = Appliance();
  s.stubs.push_back(sim::KilledInstallCopy("rd.gz"));
  auto run = RunUpdater(s, {});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 128 + SIGKILL);
  // Still mounted by the killed run: read from the device.
  for (const auto& [name, content] : WithList(OldBootFiles())) {
    EXPECT_EQ(run.box->ReadDiskFile("/dev/nimbboot2", "/" + name), content) << name;
  }

  const auto again = run.box->Run({kUpdateDir + "/updater"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(run.box->ProgressRecords().back(), Record('R', 0));
  Files expected = NewBootFiles();
  const Files files = PartitionFiles(*run.box);
  for (const auto& [name, content] : expected) EXPECT_EQ(files.at(name), content) << name;
  EXPECT_EQ(files.size(), expected.size() + 1);  // and the list: no staged copy stays
  ExpectPartitionVerifies(*run.box);
  ExpectBootLock(*run.box, 1, "0");
  EXPECT_FALSE(IsMounted(*run.box, kBootMountPoint));
}

// A partition without room for a staged copy beside the old file is updated in place (logged).
TEST(FlashStage, PartitionWithoutRoomForStagedCopiesIsUpdatedInPlace) {
  Files old = OldBootFiles();
  old["zImage"] = std::string(1000 << 10, 'k');
  Files archive = NewBootFiles();
  archive["zImage"] = std::string(1000 << 10, 'K');
  auto s = Appliance(old, archive);
  s.disks[0].size_bytes = 2 << 20;
  const auto run = RunUpdater(s, {});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 0);
  EXPECT_TRUE(run.Logged("no room on the boot partition for staged copies"));
  EXPECT_EQ(PartitionFiles(*run.box).at("zImage"), archive.at("zImage"));
  ExpectPartitionVerifies(*run.box);
}

// Builds the appliance, runs the shell command `before` in it (as root), then the updater.
UpdaterRun RunUpdaterAfter(const sim::Scenario& scenario, const std::string& before,
                           const std::vector<std::string>& options = {}) {
  UpdaterRun run;
  std::string error;
  run.box = sim::Sandbox::Create(scenario, &error);
  if (!run.box) {
    ADD_FAILURE() << "sandbox: " << error;
    return run;
  }
  const auto setup = run.box->Run({"/bin/sh", "-c", before});
  EXPECT_EQ(setup.status, 0) << setup.err;
  std::vector<std::string> argv{scenario.update_dir + "/updater"};
  argv.insert(argv.end(), options.begin(), options.end());
  run.result = run.box->Run(argv);
  run.records = run.box->ProgressRecords();
  return run;
}

// A run killed in the flash stage left boot partition 2 mounted and the count raised: the retry
// unmounts the stale mount and completes the update.
TEST(FlashStage, RetryAfterARunKilledWithThePartitionMountedCompletes) {
  const auto run = RunUpdaterAfter(Appliance(), "mkdir -p /tmp/bootmnt && mount -t ext2 /dev/nimbboot2 /tmp/bootmnt && "
                                                "printf 1 > /proc/sys/kernel/nimb_install_flag");
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.records.back(), Record('R', 0));
  EXPECT_TRUE(run.Logged("unmounted the stale mount of /dev/nimbboot2 at /tmp/bootmnt"));
  EXPECT_EQ(PartitionFiles(*run.box).at("zImage"), NewBootFiles().at("zImage"));
  ExpectPartitionVerifies(*run.box);
  ExpectBootLock(*run.box, 1, "0");
  EXPECT_FALSE(IsMounted(*run.box, kBootMountPoint));
}

// A group update whose archive asks for it copies the ram disk, the kernel and the loader
// configuration to the factory partition, with five attempts; a failure ends the run without a
// rollback.
TEST(FactoryPartition, SpecialUpdateInAGroupUpdate) {
  struct Case {
    std::string name;
    bool grubConf;
    bool factoryPartition;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"copied", true, true, 0},
                                         {"archive without grub.conf", false, true, 21},
                                         {"factory partition cannot be mounted", true, false, 21}}) {
    SCOPED_TRACE(c.name);
    Files archive = NewBootFiles();
    if (c.grubConf) archive["grub.conf"] = "new loader configuration";
    auto s = Appliance(OldBootFiles(), archive);
    s.files[kUpdateDir + "/.update_nimbboot1"] = "";
    if (c.factoryPartition) {
      s.disks.push_back(sim::BootPartition(
          "/dev/nimbboot1", {{"EFI/boot/", ""}, {"zImage", "factory kernel"}, {"rd.gz", "factory ram disk"}}, false));
    }
    std::string error;
    auto box = sim::Sandbox::Create(s, &error);
    ASSERT_TRUE(box) << error;
    // Another program's mount at the mount point: whatever fails, the update must leave it alone.
    ASSERT_EQ(box->Run({"/bin/sh", "-c", "mkdir -p /tmp/bootmnt && mount -t tmpfs theirs /tmp/bootmnt && "
                                         "touch /tmp/bootmnt/theirs"}).status, 0);
    UpdaterRun run;
    run.result = box->Run({kUpdateDir + "/updater", "-g"});
    run.box = std::move(box);
    run.records = run.box->ProgressRecords();
    EXPECT_EQ(run.result.status, c.status);
    EXPECT_TRUE(run.box->Exists("/tmp/bootmnt/theirs"));
    ExpectBootLock(*run.box, 1, "0");
    // No rollback in a group update: boot partition 2 keeps the new images.
    EXPECT_EQ(PartitionFiles(*run.box).at("zImage"), NewBootFiles().at("zImage"));
    if (c.status == 0) {
      EXPECT_EQ(run.box->ReadDiskFile("/dev/nimbboot1", "/zImage"), NewBootFiles().at("zImage"));
      EXPECT_EQ(run.box->ReadDiskFile("/dev/nimbboot1", "/rd.gz"), NewBootFiles().at("rd.gz"));
      EXPECT_EQ(run.box->ReadDiskFile("/dev/nimbboot1", "/EFI/boot/grub.conf"), "new loader configuration");
      continue;
    }
    EXPECT_EQ(run.records.back(), Record('P', -21));
    EXPECT_TRUE(run.Logged("fail to specially upgrade factory partition"));
    EXPECT_FALSE(run.Logged("Restoring"));
    int retries = 0;
    for (const auto& r : run.box->Syslog()) {
      if (r.text.find("failed to specially update factory partition, retry " + std::to_string(retries)) !=
          std::string::npos) {
        EXPECT_EQ(r.priority, LOG_INFO);
        ++retries;
      }
    }
    EXPECT_EQ(retries, 5);
    if (c.factoryPartition) {
      EXPECT_EQ(CountLogged(run, "Failed to update grub.conf on nimbboot1"), 5);
      EXPECT_EQ(run.box->ReadDiskFile("/dev/nimbboot1", "/zImage"), NewBootFiles().at("zImage"));
    } else {
      EXPECT_EQ(CountLogged(run, "Failed to mount factory partition"), 5);
    }
  }
}

// Another program holds the boot lock: the update waits for it instead of failing.
TEST(BootLockDuringUpdate, UpdateWaitsForAnotherHolder) {
  std::string error;
  auto box = sim::Sandbox::Create(Appliance(), &error);
  ASSERT_TRUE(box) << error;
  sim::RunInSandbox(*box, [&] {
    ASSERT_EQ(NIMBBootLock(), 1);
    const pid_t updater = fork();
    if (updater == 0) _exit(box->Run({kUpdateDir + "/updater"}).status);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int status = 0;
    EXPECT_EQ(waitpid(updater, &status, WNOHANG), 0) << "the update did not wait for the lock";
    EXPECT_THAT(box->ProgressRecords(), Not(Contains(Record('P', 0))));
    EXPECT_EQ(NIMBBootUnlock(), 1);
    ASSERT_EQ(waitpid(updater, &status, 0), updater);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  });
  EXPECT_THAT(box->ProgressRecords(), Contains(Record('P', 100)));
  ExpectBootLock(*box, 1, "0");
}

// The factory mode never mounts, so it must not release a lock that another process holds.
TEST(BootLockDuringUpdate, FactoryModeLeavesAnotherHoldersLockHeld) {
  auto s = Appliance();
  s.kernel["nimb_hw_version"] = "NS1000";
  std::string error;
  auto box = sim::Sandbox::Create(s, &error);
  ASSERT_TRUE(box) << error;
  sim::RunInSandbox(*box, [&] {
    ASSERT_EQ(NIMBBoot2Mount(), 0);
    EXPECT_EQ(box->Run({kUpdateDir + "/updater", "-f", kUpdateDir}).status, 0);
    EXPECT_TRUE(IsMounted(*box, kBootMountPoint));
    EXPECT_EQ(box->ReadFile(kInstallFlagPath), "1");
    const int id = semget(kBootSemKey, 1, 0);
    sembuf take{0, -1, IPC_NOWAIT};
    EXPECT_EQ(semop(id, &take, 1), -1) << "a third process could take the lock";
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(NIMBBoot2Umount(), 0);
  });
  bool logged = false;
  for (const auto& r : box->Syslog()) logged |= r.text.find("This model NS1000 needs no factory upgrade") != std::string::npos;
  EXPECT_TRUE(logged);
  ExpectBootLock(*box, 1, "0");
}

}  // namespace
}  // namespace oxn_test
