// The driver end to end in a simulated appliance: command line, mode dispatch, the progress
// records of a full update, failure epilogue and rollback.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/clusters.h"
#include "tests/driver/driver_fixture.h"

namespace oxn_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Files of a virtual-machine cluster that the new version is incompatible with (forced), of
// cluster_size hosts, whose preparation tool exits with prepare.
std::map<std::string, std::string> IncompatibleVmCluster(int prepare, int cluster_size = 3) {
  // Only s.files leaves this helper, so whatever AddVmCluster puts elsewhere in the scenario does
  // not reach the caller's appliance. Callers merge the map into NormalAppliance's files. The
  // default cluster_size of 3 is overridden to 0 by the "refused (other)" row.
  sim::Scenario s;
  sim::VmCluster vm;
  vm.force_incompatible = true;
  vm.cluster_size = cluster_size;
  vm.system_prepare_tool = prepare;
  sim::AddVmCluster(s, vm);
  return s.files;
}

// "-k foo" alone is an option error (see OptionErrors). Status 0 and the absence of a progress
// record show that help ends the run before the -k value is checked.
TEST(DriverCommandLine, HelpPrintsBannerAndUsage) {
  const auto run = RunUpdater(NormalAppliance(), {"-h", "-k", "foo"});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 0);
  // __DATE__ has the form "Mmm dd yyyy", so substr(7) keeps the four-digit year of the test's
  // build. The check expects the banner to carry that same year, so both must be built in the same
  // year.
  const std::string year = std::string(__DATE__).substr(7);
  EXPECT_THAT(run.result.out, HasSubstr(year));
  EXPECT_THAT(run.result.out,
              HasSubstr("updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
                        " -g: for group update\n"
                        " -v: specify an avaible volume for upgrade task.\n"
                        " -x: decompress hda1.tgz to NimbUpgrade.tar, default to mv hda1.tgz to NimbUpgrade.tar.gz\n"
                        " -d: specify an upd@ter path and check version of system on disk.\n"
                        " -a: check the recover patch is available or not.\n"
                        " -k: execute pre/post hook\n"
                        " -f: update factory partition.\n"
                        " -b: update bios.\n"));
  // Unlike most option errors below, help leaves no progress file, yet the syslog and the update
  // log still show the start lines.
  EXPECT_FALSE(run.Progress().has_value());
  EXPECT_TRUE(run.Logged("Start of the updater..."));
  EXPECT_THAT(run.UpdateLog(), HasSubstr("\tStart of the update...\n"));
}

// One row of OptionErrors: the arguments, whether the run leaves the 'A' progress record, and a
// text that must appear in the syslog.
struct OptionErrorCase {
  std::vector<std::string> options;
  bool writesProgress;
  std::string logged;
};

TEST(DriverCommandLine, OptionErrors) {
  // A leading slash plus 32 'v' makes a 33-character value, two past the 31 characters that
  // MaxLengthVolumeIsAccepted shows are accepted.
  const std::string tooLong(32, 'v');
  // Every row exits with 255. Only "-d" and "-a" without a value end before any progress record;
  // all the other rows leave the same record, 'A' with -21.
  const std::vector<OptionErrorCase> cases = {
      {{"-k", "foo"}, true, "updater: invalid option for -k [pre/post]"},
      {{"-k", "PRE"}, true, "updater: invalid option for -k [pre/post]"},
      {{"-z"}, true, "updater: invalid option [z]"},
      {{"-v"}, true, "updater: invalid option for -v [mount_point]"},
      {{"-l"}, true, "updater: invalid option [l]"},
      {{"-d"}, false, "updater: invalid option for -r [mount_point]"},
      {{"-a"}, false, "updater: invalid option for -a [root_mount_point]"},
      // A cut volume path would name another directory: over-long values are refused.
      {{"-v", "/" + tooLong}, true, "updater: invalid option for -v [mount_point]"},
      {{"-r", "/" + tooLong}, true, "updater: invalid option [r]"},
      {{"-d", "/" + tooLong}, true, "updater: invalid option [d]"},
  };
  // Each row gets a fresh appliance, so one row's progress file or syslog cannot satisfy another
  // row's checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    const auto run = RunUpdater(NormalAppliance(), c.options);
    ASSERT_TRUE(run.box);
    // The same exit status is expected whichever option is wrong, so the status alone does not
    // tell the rows apart; the logged text does.
    EXPECT_EQ(run.result.status, 255);
    EXPECT_TRUE(run.Logged(c.logged));
    if (c.writesProgress) {
      EXPECT_EQ(run.Progress(), Record('A', -21));
    } else {
      EXPECT_FALSE(run.Progress().has_value());
    }
    // No rejected option may fall through into a full update that reaches the success message.
    EXPECT_FALSE(run.Logged("Congratulations"));
  }
}

TEST(DriverCommandLine, MaxLengthVolumeIsAccepted) {
  // One slash and 30 'v' is 31 characters, the longest value that passes the length check refused
  // in OptionErrors.
  const std::string volume = "/" + std::string(30, 'v');  // exactly 31 characters
  auto s = NormalAppliance();
  // An sfdisk stub exiting 1 makes the analysis fail early with 16, so the test needs no full
  // update. Reaching that status proves that -v and its value were accepted.
  s.stubs.push_back(sim::SfdiskStub({}, 1));  // the system partition cannot be measured
  const auto run = RunUpdater(s, {"-v", volume});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 16);  // got past the options into the analysis
}

// The BIOS mode (-b DIR): the vendor's flasher, its configuration and the kernel module it needs.
TEST(DriverModes, BiosUpdate) {
  // One BIOS row: the flasher stub's exit code, the pieces left out, insmod's exit code, whether
  // /dev/mem exists beforehand, the expected status, a syslog text (empty means no log check) and
  // whether the flasher is called.
  struct Case {
    std::string name;
    int flasherExit;
    std::vector<std::string> missing;  // files of a complete BIOS archive left out
    int insmodExit;
    bool devMemExists;
    int status;
    std::string logged;
    bool flasherRuns;
  };
  // Exit codes 0 and 4 both count as success, while 1 and 5 end with 21. A missing image is a skip
  // with status 0. Any other missing piece, or a module that does not load, fails before the
  // flasher is called.
  const std::vector<Case> cases = {
      {"no image is no update", 0, {"bios.ROM"}, 0, false, 0, "No image provided, skip BIOS updating.", false},
      {"flashed", 0, {}, 0, false, 0, "", true},
      {"exit code 4 is success too", 4, {}, 0, true, 0, "", true},
      {"flasher failed", 1, {}, 0, false, 21, "./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N failed! 1", true},
      {"flasher exit code 5", 5, {}, 0, false, 21, "failed! 5", true},
      {"no platform.ini", 0, {"platform.ini"}, 0, false, 21, "Bios upgrade needed file not exist", false},
      {"no kernel module", 0, {"/lib/modules/phy_alloc_0810_x64.ko"}, 0, false, 21,
       "Bios upgrade needed file not exist", false},
      {"no hardware version", 0, {"nimb_hw_version"}, 0, false, 21, "Failed to get model", false},
      {"module does not load", 0, {}, 1, false, 21, "insert module failed!", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NormalAppliance();
    // True when the row leaves out the named piece. The names are matched exactly, so the kernel
    // module row must spell its full path.
    const auto missing = [&](const std::string& name) {
      return std::find(c.missing.begin(), c.missing.end(), name) != c.missing.end();
    };
    // Each piece of a complete BIOS setup is put in place unless the row omits it. The hardware
    // version goes into the kernel entries, not into the file map.
    if (!missing("bios.ROM")) s.files[kUpdateDir + "/bios.ROM"] = "image";
    if (!missing("platform.ini")) s.files[kUpdateDir + "/platform.ini"] = "[platform]\n";
    if (!missing("/lib/modules/phy_alloc_0810_x64.ko")) s.files["/lib/modules/phy_alloc_0810_x64.ko"] = "module";
    if (!missing("nimb_hw_version")) s.kernel["nimb_hw_version"] = "NS1000\n";
    // The flasher stub lives in the update directory and exits with the row's code. insmod and
    // rmmod are stubbed so their calls can be counted.
    s.stubs.push_back({kUpdateDir + "/H2OFFT-Lx64", {c.flasherExit, "", ""}, {}, ""});
    s.stubs.push_back({"/sbin/insmod", {c.insmodExit, "", ""}, {}, ""});
    s.stubs.push_back({"/sbin/rmmod", {0, "", ""}, {}, ""});
    std::string error;
    auto box = sim::Sandbox::Create(s, &error);
    ASSERT_TRUE(box) << error;
    // In one row /dev/mem already exists, so the later stat check covers both an existing node and
    // one the run must create.
    if (c.devMemExists) {
      ASSERT_EQ(box->Run({"/bin/mknod", "-m", "0640", "/dev/mem", "c", "1", "1"}).status, 0);
    }
    // The -b value is the directory holding the image. The flasher is expected to run there under
    // a relative "./" name with the image as a bare file name.
    EXPECT_EQ(box->Run({kUpdateDir + "/updater", "-b", kUpdateDir}).status, c.status);
    if (!c.logged.empty()) {
      bool logged = false;
      // A substring search over every syslog record; one match anywhere is enough.
      for (const auto& r : box->Syslog()) logged |= r.text.find(c.logged) != std::string::npos;
      EXPECT_TRUE(logged) << c.logged;
    }
    const auto flasher = box->Calls(kUpdateDir + "/H2OFFT-Lx64");
    // Exactly one flasher call when the row expects it, none otherwise. Checking the size first
    // keeps flasher[0] in range.
    ASSERT_EQ(flasher.size(), c.flasherRuns ? 1u : 0u);
    if (c.flasherRuns) {
      EXPECT_THAT(flasher[0].argv, ElementsAre("./H2OFFT-Lx64", "bios.ROM", "-BIOS", "-ALL", "-N"));
      EXPECT_EQ(flasher[0].cwd, kUpdateDir);
      // Whether /dev/mem existed or not, it must end as character device 1,1 with mode 640.
      EXPECT_EQ(box->Run({"/usr/bin/stat", "-c", "%F %a %t,%T", "/dev/mem"}).out, "character special file 640 1,1\n");
      const auto insmod = box->Calls("/sbin/insmod");
      ASSERT_EQ(insmod.size(), 1u);
      EXPECT_THAT(insmod[0].argv, ElementsAre("/sbin/insmod", "/lib/modules/phy_alloc_0810_x64.ko"));
    }
    // The module is unloaded on every path, also when there was nothing to flash.
    const auto rmmod = box->Calls("/sbin/rmmod");
    // rmmod gets the bare module name, not the .ko path that insmod was given.
    ASSERT_EQ(rmmod.size(), 1u);
    EXPECT_THAT(rmmod[0].argv, ElementsAre("/sbin/rmmod", "phy_alloc"));
    // BIOS mode never writes a progress file, even when it fails.
    EXPECT_FALSE(box->Exists("/tmp/update.progress"));
  }
}

// -d is only allowed during a network install. Elsewhere it is refused with 255 before any
// progress record, and the log names the network-install flag as 0.
TEST(DriverModes, DiskCheckOutsideNetworkInstallIsRefused) {
  const auto run = RunUpdater(NormalAppliance(), {"-d", "/volume1/upd@te"});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 255);
  EXPECT_FALSE(run.Progress().has_value());
  EXPECT_TRUE(run.Logged("Bad parameters: is network install: 0"));
}

// One row of Dispatch. fullUpdate doubles as the switch for the no-progress-file check.
struct DispatchCase {
  std::string name;
  bool networkInstall;
  std::vector<std::string> options;
  int status;
  bool fullUpdate;  // the run went through the full update and completed
  bool haWithoutTool = false;  // a running cluster, active node, whose cluster tool is missing:
                               // a walked pre-hook table fails with 255
};

TEST(DriverModes, Dispatch) {
  // -p exits with its result itself (62). In a network install, -k and -p are ignored and a full
  // update runs, yet -a still takes precedence and fails with 255. With -b first, its work ends
  // the run before the later "-k foo" is refused.
  const std::vector<DispatchCase> cases = {
      {"precheck result is the exit status (no text catalogue)", false, {"-p"}, 62, false},
      {"pre hooks", false, {"-k", "pre"}, 0, false},
      {"post hooks", false, {"-k", "post"}, 0, false, true},
      {"failed pre hook returning -1", false, {"-k", "pre"}, 255, false, true},
      {"network install ignores -k", true, {"-k", "pre"}, 0, true, true},
      {"network install ignores -p", true, {"-p"}, 0, true},
      {"no recover patch", false, {"-a", "/"}, 255, false},
      {"-a wins over network install", true, {"-a", "/"}, 255, false},
      {"BIOS directory missing", false, {"-b", "/nonexistent"}, 3, false},
      {"factory mode", false, {"-f", "/volume1/upd@te"}, 0, false},
      {"-b acts before later options", false, {"-b", "/volume1/upd@te", "-k", "foo"}, 0, false},
      {"full update", false, {}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NormalAppliance();
    // The scenario is changed before RunUpdater builds the sandbox, so the network-install state
    // is already present when the updater starts.
    if (c.networkInstall) MakeNetworkInstall(s);
    // AddHaCluster with default settings gives the running cluster without its tool that
    // haWithoutTool describes, which makes a walked hook table fail.
    if (c.haWithoutTool) sim::AddHaCluster(s, {});
    const auto run = RunUpdater(s, c.options);
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, c.status);
    // Logged must equal fullUpdate exactly, so a mode that is not a full update must never print
    // the success message.
    EXPECT_EQ(run.Logged("Congratulations!! The update has been completed!!"), c.fullUpdate);
    // Only full updates write progress records; every other mode leaves no progress file at all.
    if (!c.fullUpdate) {
      EXPECT_FALSE(run.Progress().has_value());
    }
  }
}

// A recover patch under /volume1 with a checksum list made by the appliance's checksum tool.
TEST(DriverModes, RecoverPatchCheckVerifiesTheChecksumList) {
  auto s = NormalAppliance();  // carries the checksum tool's stand-in
  // Eight bytes, so the list entry's size field is 8 and the window "ABCD" covers the first half.
  s.files["/volume1/.nimb/patch/zImage"] = "ABCDEFGH";
  std::string error;
  auto box = sim::Sandbox::Create(s, &error);
  ASSERT_TRUE(box) << error;
  // Entry: tool line, then size + window start (0) and the sum of the 4-byte window "ABCD".
  const auto tool = box->Run({"/bin/sh", "-c", "cd /volume1/.nimb/patch && /usr/bin/cksum -o 3 zImage"});
  ASSERT_EQ(tool.status, 0);
  // Only the tool's first line is kept, and the size and window sum are appended to it on the same
  // line.
  std::string entry = tool.out.substr(0, tool.out.find('\n'));
  // The ASCII codes add to 65+66+67+68 = 266, so the appended text is " 8 266".
  entry += " 8 " + std::to_string('A' + 'B' + 'C' + 'D') + "\n";
  ASSERT_TRUE(box->WriteFile("/volume1/.nimb/patch/checksum.nimb", entry));

  // The list matches the file, so -a on /volume1 passes with 0.
  EXPECT_EQ(box->Run({kUpdateDir + "/updater", "-a", "/volume1"}).status, 0);

  // The window sum stays 266 because only the eighth byte changes. The refusal therefore shows
  // that the tool's output is compared too.
  ASSERT_TRUE(box->WriteFile("/volume1/.nimb/patch/zImage", "ABCDEFGX"));  // outside the window: the CRC tells
  EXPECT_EQ(box->Run({kUpdateDir + "/updater", "-a", "/volume1"}).status, 255);
  bool logged = false;
  for (const auto& r : box->Syslog()) logged |= r.text.find("fail to verify recover patch at /volume1/.nimb/patch") != std::string::npos;
  EXPECT_TRUE(logged);
  // Neither the passing nor the failing -a run writes a progress file.
  EXPECT_FALSE(box->Exists("/tmp/update.progress"));
}

TEST(DriverFullUpdate, SuccessfulRunWritesEveryRecordAndCompletesTwice) {
  const auto run = RunUpdater(NormalAppliance(), {});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 0);
  // The sequence is one 'A' record, the 'P' stage from 0 to 100, the 'C' stage at 0, 70 and 100,
  // and two final 'R' records with value 0.
  EXPECT_THAT(run.records,
              ElementsAreArray({Record('A', 10), Record('P', 0), Record('P', 10), Record('P', 30), Record('P', 40),
                                Record('P', 60), Record('P', 70), Record('P', 80), Record('P', 100), Record('C', 0),
                                Record('C', 70), Record('C', 100), Record('R', 0), Record('R', 0)}));
  // The second completion record overwrote "C:100:" in place: 12 bytes, "R:0:" and 8 blanks.
  EXPECT_EQ(run.Progress(), "R:0:        ");
  // After a success the backup folder of the old boot images is removed.
  EXPECT_FALSE(run.BackupFolderKept());
  EXPECT_THAT(run.UpdateLog(), HasSubstr("\tCongratulations!! The update has been completed!! Do configupdate when next bootup.\n"));
  // A completed run must not also log the failure epilogue.
  EXPECT_THAT(run.UpdateLog(), ::testing::Not(HasSubstr("Failed to accomplish")));
}

TEST(DriverFullUpdate, FinalLetterSAndSkippedFlash) {
  auto s = NormalAppliance();
  // noflashupdate in the update directory makes the run skip the flash stage.
  s.files[kUpdateDir + "/noflashupdate"] = "";
  const auto run = RunUpdater(s, {"-s"});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 0);
  // With -s and noflashupdate, no 'A' or 'P' record is written, and the run ends with two 'S'
  // records instead of 'R'.
  EXPECT_THAT(run.records, ElementsAre(Record('C', 0), Record('C', 70), Record('C', 100), Record('S', 0), Record('S', 0)));
  EXPECT_TRUE(run.Logged("==== Skip flash update ===="));
}

// An archive whose system archive does not fit the usual system partition.
std::string TooLargeArchive() {
  // Apart from extractsize, the sizes are small, so only the system archive's extract size can
  // make the analysis refuse the archive.
  return "unique=\"nimb_x86_64_ds1\"\nmajorversion=\"7\"\nminorversion=\"2\"\nbuildphase=\"GM\"\n"
         "buildnumber=\"64570\"\nproductversion=\"7.2\"\nextractsize=\"99999999\"\npackageextractsize=\"10\"\n"
         "indexdbextractsize=\"10\"\nnimbhdpackimgextractsize=\"10\"\n";
}

// One failure row. letter is the stage letter of the last progress record, which carries the
// negated status. logged is an extra syslog text, and empty means none.
struct FailureCase {
  std::string name;
  std::vector<std::string> options;
  std::map<std::string, std::string> files;
  int status;
  char letter;
  bool rollbackEntered;   // the boot partition is mounted again to restore the old images
  bool backupFolderKept;  // with a boot partition that mounts
  std::string logged;
  bool flashRuns = false;      // the flash stage runs (a boot partition that cannot be mounted fails it)
  bool newImagesStay = false;  // boot partition 2 holds the archive's images afterwards
};

// Cases that end before the flash stage or skip it run twice: with a working boot partition, and
// with one that cannot be mounted (which nothing then touches). After the flash stage the boot
// partition shows whether the rollback put the old images back.
TEST(DriverFullUpdate, FailuresEndInTheEpilogueAndRollBackOnlyAfterTheFlashStage) {
  // Marks the model as dual-head. The appliance still has no root partition, so the migration
  // backup fails with 61.
  const std::string dualHead = "unique=\"nimb_x86_64_ds1\"\nsupport_dual_head=\"yes\"\n";
  const std::vector<FailureCase> cases = {
      {"analysis refused", {}, {{kUpdateDir + "/VERSION", TooLargeArchive()}}, 16, 'A', false, true,
       "fail to analyze, error = 16"},
      {"flash failed before the install", {}, {{"/volume1/nimbb@ckup", "a file, not a folder"}}, 15, 'P', false,
       true, "failed to backup images", true, false},
      {"flash failed late", {}, {{kUpdateDir + "/bios.ROM", "image"}}, 21, 'P', true, false,
       "fail to upgrade BIOS", true, false},
      // A damaged system archive that xz cannot decompress.
      {"archive install failed", {"-x"}, {{kUpdateDir + "/hda1.tgz", "not an xz stream"}}, 26, 'C', true, false,
       "Fail to move/extract hda1 and packages!!", true, false},
      {"archive install failed, flash skipped", {"-x"},
       {{kUpdateDir + "/noflashupdate", ""}, {kUpdateDir + "/hda1.tgz", "not an xz stream"}}, 26, 'C', false, false,
       "Fail to move/extract hda1 and packages!!"},
      {"group update never rolls back", {"-g"}, {{kUpdateDir + "/bios.ROM", "image"}}, 21, 'P', false, false,
       "fail to upgrade BIOS", true, true},
      // The appliance has no root partition to mount.
      {"migration backup failed on dual head", {}, {{"/etc.defaults/nimbinfo.conf", dualHead}}, 61, 'C', true,
       false, "Failed to backup image", true, false},
      {"vm cluster refused (2)", {}, IncompatibleVmCluster(2), 56, 'A', false, true,
       "fail to analyze ccc, error = 56"},
      {"vm cluster refused (3)", {}, IncompatibleVmCluster(3), 58, 'A', false, true,
       "fail to analyze ccc, error = 58"},
      {"vm cluster refused (other)", {}, IncompatibleVmCluster(0, 0), 57, 'A', false, true,
       "fail to analyze ccc, error = 57"},
  };

  for (const auto& c : cases) {
    for (const bool brokenBoot : {false, true}) {
      // Rows whose flash stage runs skip the unmountable variant, because there the boot partition
      // failing to mount would fail the flash stage itself and change the status.
      if (brokenBoot && c.flashRuns) continue;
      SCOPED_TRACE(c.name + (brokenBoot ? ", boot partition cannot be mounted" : ""));
      auto s = NormalAppliance();
      // Files under path + "/" are erased first, so a path that is a directory in the appliance
      // becomes a plain file. For example, /volume1/nimbb@ckup turned into a file makes the image
      // backup fail with 15.
      for (const auto& [path, content] : c.files) {
        std::erase_if(s.files, [prefix = path + "/"](const auto& file) { return file.first.starts_with(prefix); });
        s.files[path] = content;
      }
      // With no disks there is no boot partition to mount, which the rollback must survive.
      if (brokenBoot) s.disks.clear();
      const auto run = RunUpdater(s, c.options);
      ASSERT_TRUE(run.box);
      EXPECT_EQ(run.result.status, c.status);
      ASSERT_FALSE(run.records.empty());
      // For example, the "flash failed late" row must end with Record('P', -21).
      EXPECT_EQ(run.records.back(), Record(c.letter, -c.status));
      const std::string failed = "Failed to accomplish the update! (errno = " + std::to_string(c.status) + ")";
      EXPECT_TRUE(run.Logged(failed));
      EXPECT_THAT(run.UpdateLog(), HasSubstr("\t" + failed + "\n"));
      EXPECT_FALSE(run.Logged("Congratulations"));
      // The mount failure of the rollback is logged exactly when a rollback is entered and the
      // boot partition cannot be mounted.
      EXPECT_EQ(run.Logged("fail to rollback flash (mount)"), brokenBoot && c.rollbackEntered);
      // The backup folder stays when the row expects it, and also whenever the rollback could not
      // mount the boot partition to restore from it.
      EXPECT_EQ(run.BackupFolderKept(), c.backupFolderKept || (brokenBoot && c.rollbackEntered));
      if (!c.logged.empty()) {
        EXPECT_TRUE(run.Logged(c.logged));
      }
      if (!brokenBoot) {
        // Without newImagesStay, boot partition 2 must hold the old kernel: either it was never
        // touched or the rollback restored it.
        EXPECT_EQ(run.box->ReadDiskFile("/dev/nimbboot2", "/zImage"),
                  c.newImagesStay ? NewBootFiles().at("zImage") : OldBootFiles().at("zImage"));
      }
      if (c.rollbackEntered) {
        // The rollback took the boot lock and gave it back.
        EXPECT_EQ(run.box->ReadFile("/proc/sys/kernel/nimb_install_flag"), "0");
        // The rollback's mount point must be unmounted again.
        EXPECT_THAT(run.box->Run({"/bin/cat", "/proc/mounts"}).out, ::testing::Not(HasSubstr(" /tmp/bootmnt ")));
      }
    }
  }
}

// The BIOS flasher fails after replacing the backup copy of the kernel with a directory: that
// row cannot be restored, the others are, and the backup folder, the only copy of the old
// kernel, stays.
TEST(DriverFullUpdate, RollbackKeepsTheBackupFolderWhenOldImagesCannotBeRestored) {
  auto s = NormalAppliance();
  // Every BIOS piece is in place so that the full update reaches the flasher.
  s.files[kUpdateDir + "/bios.ROM"] = "image";
  s.files[kUpdateDir + "/platform.ini"] = "[platform]\n";
  s.files["/lib/modules/phy_alloc_0810_x64.ko"] = "module";
  s.kernel["nimb_hw_version"] = "NS1000\n";
  sim::Stub flasher{kUpdateDir + "/H2OFFT-Lx64", {1, "", ""}, {}, ""};
  // Before exiting 1, the flasher replaces the backup kernel file with a directory, so the
  // rollback cannot copy that row back.
  flasher.shell = "rm /volume1/nimbb@ckup/zImage && mkdir /volume1/nimbb@ckup/zImage";
  s.stubs.push_back(flasher);
  const auto run = RunUpdater(s, {});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 21);
  ASSERT_FALSE(run.records.empty());
  EXPECT_EQ(run.records.back(), Record('P', -21));
  // The unrestorable kernel is removed from the boot partition rather than left as the new one.
  EXPECT_TRUE(run.Logged("Restore [zImage] fail, remove it from nimbboot"));
  EXPECT_TRUE(run.Logged("fail to rollback flash (restore)"));
  // The mount worked here, so the rollback reports its restore failure, not the mount failure.
  EXPECT_FALSE(run.Logged("fail to rollback flash (mount)"));
  EXPECT_TRUE(run.Logged("keep /volume1/nimbb@ckup"));
  // The rows that could be restored are back on boot partition 2.
  EXPECT_EQ(run.box->ReadDiskFile("/dev/nimbboot2", "/rd.gz"), OldBootFiles().at("rd.gz"));
  EXPECT_EQ(run.box->ReadDiskFile("/dev/nimbboot2", "/grub_cksum.nimb"), OldBootFiles().at("grub_cksum.nimb"));
  // The boot partition is locked again; the backup folder stays with what it could keep.
  EXPECT_EQ(run.box->ReadFile("/proc/sys/kernel/nimb_install_flag"), "0");
  EXPECT_THAT(run.box->Run({"/bin/cat", "/proc/mounts"}).out, ::testing::Not(HasSubstr(" /tmp/bootmnt ")));
  EXPECT_TRUE(run.BackupFolderKept());
  // The kept folder still holds the old ramdisk.
  EXPECT_EQ(run.box->ReadFile("/volume1/nimbb@ckup/rd.gz"), OldBootFiles().at("rd.gz"));
  EXPECT_TRUE(run.Logged("Failed to accomplish the update! (errno = 21)"));
}

TEST(DriverFullUpdate, SkippedFlashWritesNoFlashRecords) {
  auto s = NormalAppliance();
  s.files[kUpdateDir + "/noflashupdate"] = "";
  // With noflashupdate and -x, the undecompressable archive fails the copy stage with 26.
  s.files[kUpdateDir + "/hda1.tgz"] = "not an xz stream";
  const auto run = RunUpdater(s, {"-x"});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 26);
  // Every record is checked, so a skipped flash stage must not leave even a single 'P' record.
  for (const auto& r : run.records) EXPECT_NE(r[0], 'P') << r;
}

TEST(DriverFullUpdate, MigrationBackupFailureIsOnlyLoggedOnSingleControllerModels) {
  // NormalAppliance has no root partition, so the migration backup mount fails. On this
  // single-controller model that is only logged, and the run ends with the usual 'R' record.
  const auto run = RunUpdater(NormalAppliance(), {});  // no root partition to mount
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 0);
  EXPECT_TRUE(run.Logged("fail to mount root partition at /tmpRoot"));
  EXPECT_FALSE(run.Logged("Failed to backup image"));
  EXPECT_EQ(run.Progress(), "R:0:        ");
}

TEST(DriverFullUpdate, VmClusterIsPreparedOrPassesOrIsSkippedUnderHighAvailability) {
  const std::string tool = sim::kCccClusterTool;
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::vector<std::string> calls;  // of the virtual-machine package's tools
    bool prepared;                   // the cluster is in incompatible upgrading afterwards
  };
  // The marker of an earlier preparation is already present, so nothing is called and the cluster
  // still counts as prepared.
  auto alreadyUpgrading = IncompatibleVmCluster(3);
  alreadyUpgrading[sim::kCccIncompatibleMarker] = "";
  auto underHa = IncompatibleVmCluster(3);
  // The high-availability marker makes the run leave the cluster alone: no calls and no
  // preparation marker.
  underHa["/tmp/.ha.running"] = "";
  sim::Scenario compatible;
  // A separate scenario built with default settings. Only its files are used below.
  sim::AddVmCluster(compatible, {});
  for (const Case& c : std::vector<Case>{
           {"incompatible: prepared", IncompatibleVmCluster(0), {tool + " --cluster-size", sim::kCccSystemPrepareTool}, true},
           {"compatible: guests shut down", compatible.files, {std::string(sim::kCccGuestTool) + " -S"}, false},
           {"already upgrading passes", alreadyUpgrading, {}, true},
           {"high availability skips the cluster", underHa, {}, false},
       }) {
    SCOPED_TRACE(c.name);
    auto s = NormalAppliance();
    // The row's files are added on top of the appliance's, without erasing anything under them.
    for (const auto& [path, content] : c.files) s.files[path] = content;
    const auto run = RunUpdater(s, {});
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_TRUE(run.Logged("Congratulations!! The update has been completed!!"));
    // The calls are compared in order, so preparation must call the cluster-size query before the
    // system prepare tool.
    EXPECT_THAT(sim::VmClusterCalls(*run.box), ElementsAreArray(c.calls));
    EXPECT_EQ(run.box->Exists(sim::kCccIncompatibleMarker), c.prepared);
  }
}

TEST(DriverFullUpdate, ManufacturingUtilityRunsQuietlyAndItsFailureIsOnlyLogged) {
  auto s = NormalAppliance();
  // The utility stub exits 3, yet the update completes with 0.
  s.stubs.push_back({kUpdateDir + "/updater_manutil", {3, "", ""}, {}, ""});
  const auto run = RunUpdater(s, {"-v", "/volume1"});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 0);
  const auto calls = run.box->Calls(kUpdateDir + "/updater_manutil");
  ASSERT_EQ(calls.size(), 1u);
  // The utility gets the update directory and then the target volume, and it runs from "/".
  EXPECT_THAT(calls[0].argv, ElementsAre(kUpdateDir + "/updater_manutil", kUpdateDir, "/volume1"));
  EXPECT_EQ(calls[0].cwd, "/");
  EXPECT_TRUE(run.Logged("updater_manutil exist, execute updater_manutil"));
  EXPECT_TRUE(run.Logged("Fail to execute updater_manutil"));
}

TEST(DriverFullUpdate, TargetVolumeFollowsTheLastOptionAndEmmcGroupUpdates) {
  struct Case {
    std::string emmc;
    std::vector<std::string> options;
    std::string target;
  };
  // On an eMMC model, "-g" after "-v" moves the target to /tmp, and a "-v" after "-g" wins back.
  // Without eMMC, "-g" does not change the target.
  for (const auto& c : std::vector<Case>{{"yes", {"-v", "/volume2", "-g"}, "/tmp"},
                                        {"yes", {"-g", "-v", "/volume2"}, "/volume2"},
                                        {"no", {"-v", "/volume2", "-g"}, "/volume2"}}) {
    SCOPED_TRACE(::testing::PrintToString(c.options) + " emmc=" + c.emmc);
    auto s = NormalAppliance();
    s.files["/etc.defaults/nimbinfo.conf"] = "unique=\"nimb_x86_64_ds1\"\nsupport_emmc_boot=\"" + c.emmc + "\"\n";
    // A second volume is added so that "/volume2" exists as a target.
    s.volumes.push_back({"/volume2"});
    s.stubs.push_back({kUpdateDir + "/updater_manutil", {0, "", ""}, {}, ""});
    const auto run = RunUpdater(s, c.options);
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 0);
    const auto calls = run.box->Calls(kUpdateDir + "/updater_manutil");
    ASSERT_EQ(calls.size(), 1u);
    // Only the last argument, the target volume, differs between rows.
    EXPECT_EQ(calls[0].argv.back(), c.target);
  }
}

TEST(DriverFullUpdate, CommandWordWithoutSlashUsesTheVolumesUpdateDirectory) {
  auto s = NormalAppliance();
  s.volumes.push_back({"/volume2"});
  s.stubs.push_back({"/volume2/upd@te/updater_manutil", {0, "", ""}, {}, ""});
  // The second volume's update directory gets the same VERSION and boot archive, so the update
  // there can complete.
  s.files["/volume2/upd@te/VERSION"] = s.files[kUpdateDir + "/VERSION"];
  sim::AddBootArchive(s, "/volume2/upd@te", NewBootFiles());
  // exec -a gives the updater an argv[0] without a slash, so the update directory follows the -v
  // volume: /volume2/upd@te.
  const auto run = RunUpdater(s, {}, {"/bin/bash", "-c", "exec -a updater " + kUpdateDir + "/updater \"$@\"", "updater",
                                      "-v", "/volume2"});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 0);
  const auto calls = run.box->Calls("/volume2/upd@te/updater_manutil");
  ASSERT_EQ(calls.size(), 1u);
  // The utility is found under the second volume and gets that volume's update directory.
  EXPECT_EQ(calls[0].argv.at(1), "/volume2/upd@te");
}

TEST(DriverFullUpdate, UpdateDirectoryThatCannotBeEnteredFailsWith3) {
  auto s = NormalAppliance();
  // /volume9 does not exist, so entering /volume9/upd@te fails with errno 2 (ENOENT). The run
  // exits with 3 and records 'A' with -3.
  const auto run = RunUpdater(s, {}, {"/bin/bash", "-c", "exec -a updater " + kUpdateDir + "/updater \"$@\"", "updater",
                                      "-v", "/volume9"});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 3);
  EXPECT_EQ(run.Progress(), Record('A', -3));
  EXPECT_TRUE(run.Logged("fail to chdir, errno = 2"));
}

TEST(DriverFullUpdate, SmallUpdateChecksTheModel) {
  struct Case {
    std::string unique;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"nimb_x86_64_ds1", 0}, {"nimb_x86_64_other", 12}}) {
    SCOPED_TRACE(c.unique);
    auto s = NormalAppliance();
    std::string& version = s.files[kUpdateDir + "/VERSION"];
    // 15 is the length of "nimb_x86_64_ds1", so exactly that model name is replaced in the
    // archive's VERSION.
    version.replace(version.find("nimb_x86_64_ds1"), 15, c.unique);
    const auto run = RunUpdater(s, {"-r", "/volume1"});
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, c.status);
    if (c.status == 12) {
      EXPECT_EQ(run.Progress(), Record('A', -12));
      // Both model names appear in the log before the refusal with 12.
      EXPECT_TRUE(run.Logged("Org Unique = [nimb_x86_64_ds1], New Unique=[nimb_x86_64_other]"));
      EXPECT_TRUE(run.Logged("fail to analyze smallupdate Unique"));
      EXPECT_TRUE(run.Logged("Failed to accomplish the update! (errno = 12)"));
    } else {
      // A small update never installs the system archive.
      EXPECT_THAT(run.records, ::testing::Not(::testing::Contains(Record('C', 70))));
    }
  }
}

// A small update copies the tool; a full update moves it with the archive's companions.
TEST(DriverFullUpdate, SasToolReplacesTheOldOne) {
  for (const bool small : {true, false}) {
    SCOPED_TRACE(small ? "small update" : "full update");
    auto s = NormalAppliance();
    s.files[kUpdateDir + "/sas_fw_upgrade_tool"] = "#!/bin/sh\necho new tool\n";
    // A directory with a file already occupies the tool's destination. It must end up replaced by
    // the new tool file.
    s.files["/volume1/sas_fw_upgrade_tool/old-file"] = "old";
    const auto run = RunUpdater(s, small ? std::vector<std::string>{"-r", "/volume1"} : std::vector<std::string>{});
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.box->ReadFile("/volume1/sas_fw_upgrade_tool"), "#!/bin/sh\necho new tool\n");
    // The small update copies the tool and leaves the source in place, while the full update moves
    // it away.
    EXPECT_EQ(run.box->Exists(kUpdateDir + "/sas_fw_upgrade_tool"), small);
  }
}

TEST(DriverFullUpdate, SmallUpdateWithoutArchiveVersionFails) {
  auto s = NormalAppliance();
  // Without the archive's VERSION the small update cannot compare models and fails with 12.
  s.files.erase(kUpdateDir + "/VERSION");
  const auto run = RunUpdater(s, {"-r", "/volume1"});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 12);
  EXPECT_TRUE(run.Logged("the file [/volume1/upd@te/VERSION] is not exist"));
}

TEST(DriverFullUpdate, NetworkInstallRunsTheNcqScript) {
  auto s = NormalAppliance();
  MakeNetworkInstall(s);
  s.stubs.push_back({"/usr/nimb/etc/rc.d/J30DisableNCQ.sh", {0, "", ""}, {}, ""});
  const auto run = RunUpdater(s, {});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 0);
  // The NCQ script is stubbed and must be called exactly once in a network install.
  EXPECT_EQ(run.box->Calls("/usr/nimb/etc/rc.d/J30DisableNCQ.sh").size(), 1u);
  EXPECT_TRUE(run.Logged("Disable NCQ done"));
}

}  // namespace
}  // namespace oxn_test
