// The analysis stage's space checks, run through the real updater in the sandbox: the system
// partition (sfdisk or the RAID device), the model identifier, the data volumes of old
// installations and the system on disk of a network install. Each refusal is checked by exit
// status, last progress record, message file and log line.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/storage.h"
#include "tests/driver/driver_fixture.h"

namespace oxn_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The sentence the analysis stores in the message file when the system partition is too small.
constexpr const char* kSystemMessage =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory default.";
// nimbinfo.conf of the installed model; tests append keys to it to turn on kea or RAID handling.
const std::string kModel = "unique=\"nimb_x86_64_ds1\"\nsupport_emmc_boot=\"no\"\nsupport_dual_head=\"no\"\n";

// The archive's VERSION with the two sizes as written in the file.
std::string ArchiveText(const std::string& extractsize, const std::string& packageextractsize,
                        const std::string& unique = "nimb_x86_64_ds1") {
  // Sizes are passed as text so that negative numbers and numbers beyond 64 bits can be written
  // into VERSION as they stand.
  return "unique=\"" + unique +
         "\"\nmajorversion=\"7\"\nminorversion=\"2\"\nbuildphase=\"GM\"\nbuildnumber=\"64570\"\n"
         "productversion=\"7.2\"\nextractsize=\"" +
         extractsize + "\"\npackageextractsize=\"" + packageextractsize +
         "\"\nindexdbextractsize=\"10\"\nnimbhdpackimgextractsize=\"10\"\n";
}

std::string Archive(int64_t extractsize, int64_t packageextractsize, const std::string& unique = "nimb_x86_64_ds1") {
  return ArchiveText(std::to_string(extractsize), std::to_string(packageextractsize), unique);
}

// VERSION record of the installed system with the given major, minor and build numbers.
std::string Installed(int major, int minor, int build) {
  return "majorversion=\"" + std::to_string(major) + "\"\nminorversion=\"" + std::to_string(minor) +
         "\"\nbuildphase=\"GM\"\nbuildnumber=\"" + std::to_string(build) + "\"\nproductversion=\"" +
         std::to_string(major) + "." + std::to_string(minor) + "\"\n";
}

sim::Partition Part(int number, uint64_t start, uint64_t sectors) {
  sim::Partition p;
  p.number = number;
  p.start = start;
  p.sectors = sectors;
  return p;
}

// Builds the appliance, lets prepare change it, then runs the updater (full update).
UpdaterRun RunPrepared(const sim::Scenario& s, const std::function<void(sim::Sandbox&)>& prepare = {}) {
  // prepare runs after the sandbox is built and before the updater starts, so it can change the
  // appliance, for instance fill a volume. When building fails, a failure is recorded and the run
  // comes back with no box, which callers check first.
  UpdaterRun run;
  std::string error;
  run.box = sim::Sandbox::Create(s, &error);
  if (!run.box) {
    ADD_FAILURE() << "sandbox: " << error;
    return run;
  }
  if (prepare) prepare(*run.box);
  run.result = run.box->Run({s.update_dir + "/updater"});
  // The progress records are taken after the updater has exited.
  run.records = run.box->ProgressRecords();
  return run;
}

std::optional<std::string> Message(const UpdaterRun& run) { return run.box->ReadFile("/tmp/update.message"); }

void ExpectCompleted(const UpdaterRun& run) {
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_TRUE(run.Logged("Congratulations!! The update has been completed!!"));
  EXPECT_FALSE(Message(run).has_value());
}

// The analysis refused the update with status; message is the stored sentence (empty: none).
void ExpectRefused(const UpdaterRun& run, int status, const std::string& message) {
  EXPECT_EQ(run.result.status, status);
  ASSERT_FALSE(run.records.empty());
  EXPECT_EQ(run.records.back(), Record('A', -status));
  EXPECT_TRUE(run.Logged("fail to analyze, error = " + std::to_string(status) + ","));
  EXPECT_FALSE(run.Logged("Congratulations"));
  if (message.empty()) {
    EXPECT_FALSE(Message(run).has_value());
  } else {
    // The message file holds the sentence as a quoted extramsg value with a newline.
    EXPECT_EQ(Message(run), "extramsg=\"" + message + "\"\n");
  }
}

void ExpectRootUnmounted(const UpdaterRun& run) {
  // Spaces on both sides keep a mount point that merely starts with /tmpRoot from matching.
  EXPECT_THAT(run.box->Run({"/bin/cat", "/proc/mounts"}).out, Not(HasSubstr(" /tmpRoot ")));
}

// ---- system partition ----

struct PartitionCase {
  std::string name;
  // Size in 512-byte sectors; the logged capacities are in KiB, half the sector count.
  uint64_t systemSectors;           // partition 1
  std::optional<uint64_t> behind;   // start of partition 3; nullopt: sfdisk has no line for it
  int64_t extractsize;
  bool passes;
  std::string logged;
};

// The needed space is extractsize plus 10240 KiB. 2020478 sectors are 1010239 KiB, one short of
// 1000000 + 10240 = 1010240, while 2020480 sectors fit exactly. For the legacy sizes 530082 and
// 273042, partition 3 starting at 1333332 or later counts as room behind: the check then uses
// 361431 KiB, so extractsize 351191 fits and 351192 does not. Starting at 1333331, the partition's
// own size counts (530082 sectors are 265041 KiB) and "not resizeable" is logged.
TEST(SystemPartition, CapacityFromSfdiskWithTheLegacyResize) {
  const std::vector<PartitionCase> cases = {
      {"one KiB short", 2020478, 9437184, 1000000, false, "System Partition is not sufficient. (1010239 < 1010240)"},
      {"exactly enough", 2020480, 9437184, 1000000, true, ""},
      {"530082 with room behind, at the resized capacity", 530082, 1333332, 351191, true, ""},
      {"530082 with room behind, one KiB over", 530082, 1333332, 351192, false,
       "System Partition is not sufficient. (361431 < 361432)"},
      {"530082 without room behind", 530082, 1333331, 254801, true, "System Partition is not resizeable. (1333331)"},
      {"530082 without room behind, one KiB over", 530082, 1333331, 254802, false,
       "System Partition is not sufficient. (265041 < 265042)"},
      {"273042 with room behind", 273042, 1333332, 351191, true, ""},
      {"273042 with room behind, one KiB over", 273042, 1333332, 351192, false,
       "System Partition is not sufficient. (361431 < 361432)"},
      {"273042 without room behind", 273042, 1333331, 126281, true, "System Partition is not resizeable. (1333331)"},
      {"273042 without room behind, one KiB over", 273042, 1333331, 126282, false,
       "System Partition is not sufficient. (136521 < 136522)"},
      {"a size other than the legacy ones is not resized", 530084, 1333332, 255000, false,
       "System Partition is not sufficient. (265042 < 265240)"},
      {"partition behind unknown", 530082, std::nullopt, 254801, true, "RCPartitionConfigs(/dev/sda3) failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NormalAppliance();
    s.files[kUpdateDir + "/VERSION"] = Archive(c.extractsize, 10);
    // Partition 1 always starts at sector 2048; partition 3 is added only when the case gives its
    // start.
    std::vector<sim::Partition> table = {Part(1, 2048, c.systemSectors)};
    if (c.behind) table.push_back(Part(3, *c.behind, 1000000));
    s.partitions = table;
    const auto run = RunPrepared(s);
    ASSERT_TRUE(run.box);
    if (c.passes) {
      ExpectCompleted(run);
    } else {
      ExpectRefused(run, 16, kSystemMessage);
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(run.Logged(c.logged));
    }
  }
}

TEST(SystemPartition, UnmeasurableSystemPartitionRefuses) {
  auto s = NormalAppliance();
  // The sfdisk stub knows only partition 3, so partition 1 cannot be measured and the analysis
  // refuses.
  s.stubs.push_back(sim::SfdiskStub({Part(3, 9437184, 1000)}, 1));
  const auto run = RunPrepared(s);
  ASSERT_TRUE(run.box);
  ExpectRefused(run, 16, kSystemMessage);
  EXPECT_TRUE(run.Logged("RCPartitionConfigs(/dev/sda1) failed"));
}

TEST(SystemPartition, KeaModelsUsePartitionsFiveAndSeven) {
  // A kea model measures partitions 5 and 7. Any other model measures 1 and 3, where partition 1
  // holds only 1000 sectors, too few for 1000000 KiB, so it is refused.
  for (const bool kea : {true, false}) {
    SCOPED_TRACE(kea ? "kea_oxn" : "other model");
    auto s = NormalAppliance();
    if (kea) s.files["/etc.defaults/nimbinfo.conf"] = kModel + "kea_oxn=\"yes\"\n";
    s.files[kUpdateDir + "/VERSION"] = Archive(1000000, 10);
    s.partitions = {Part(1, 2048, 1000), Part(3, 4096, 1000), Part(5, 8192, 2020480), Part(7, 9437184, 1000000)};
    const auto run = RunPrepared(s);
    ASSERT_TRUE(run.box);
    std::vector<std::string> asked;
    // The fourth argument of each sfdisk call is its -N option, which names the partition asked
    // about.
    for (const auto& call : run.box->Calls("/sbin/sfdisk")) asked.push_back(call.argv.at(3));
    if (kea) {
      ExpectCompleted(run);
      EXPECT_EQ(asked, (std::vector<std::string>{"-N5", "-N7"}));
    } else {
      ExpectRefused(run, 16, kSystemMessage);
      EXPECT_EQ(asked, (std::vector<std::string>{"-N1", "-N3"}));
    }
  }
}

// RAID models measure /dev/md0 itself, and the checks require that sfdisk is never run for them.
TEST(SystemPartition, RaidModelsMeasureTheRaidDevice) {
  struct Case {
    std::string name;
    bool device;
    int64_t extractsize;
    bool passes;
    std::string logged;
  };
  // The device holds 64 MiB = 65536 KiB.
  const std::vector<Case> cases = {
      {"exactly enough", true, 65536 - 10240, true, ""},
      {"one KiB over", true, 65536 - 10240 + 1, false, "System Partition is not sufficient. (65536 < 65537)"},
      {"no RAID device", false, 1, false, "Failed to open [/dev/md0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NormalAppliance();
    s.files["/etc.defaults/nimbinfo.conf"] = kModel + "supportraid=\"yes\"\n";
    s.files[kUpdateDir + "/VERSION"] = Archive(c.extractsize, 10);
    if (c.device) s.disks.push_back(sim::RaidSystemDevice(64ull << 20));
    const auto run = RunPrepared(s);
    ASSERT_TRUE(run.box);
    if (c.passes) {
      ExpectCompleted(run);
    } else {
      ExpectRefused(run, 16, kSystemMessage);
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(run.Logged(c.logged));
    }
    EXPECT_TRUE(run.box->Calls("/sbin/sfdisk").empty());
  }
}

// ---- records and model ----

TEST(PackageSize, ModelIdentifierAndVersionRecords) {
  // Two 128-character identifiers that differ only in their last character.
  const std::string a128(128, 'a');
  const std::string b128 = std::string(127, 'a') + "b";
  struct Case {
    std::string name;
    std::string installedModel;  // unique of the installed system; empty: no unique key
    std::optional<std::string> archive;
    int status;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"same 128-character identifier", a128, Archive(1000, 10, a128), 0, ""},
      {"differs in the 128th character", b128, Archive(1000, 10, a128), 12,
       "Org Unique = [" + b128 + "], New Unique=[" + a128 + "]"},
      {"another model", "nimb_x86_64_ds2", Archive(1000, 10), 12,
       "Org Unique = [nimb_x86_64_ds2], New Unique=[nimb_x86_64_ds1]"},
      // Identifiers longer than 128 characters do not fit the version record and are refused by
      // its reader before they are compared.
      {"longer than 128 characters", a128 + "x", Archive(1000, 10, a128 + "y"), 9, ""},
      {"no archive record", "nimb_x86_64_ds1", std::nullopt, 7, "the file [/volume1/upd@te/VERSION]"},
      {"installed model unreadable", "", Archive(1000, 10), 8, "fail to read company in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NormalAppliance();
    s.files["/etc.defaults/nimbinfo.conf"] =
        c.installedModel.empty() ? "support_emmc_boot=\"no\"\n" : "unique=\"" + c.installedModel + "\"\n";
    // The archive VERSION from NormalAppliance is removed first, so the "no archive record" case
    // really has none.
    s.files.erase(kUpdateDir + "/VERSION");
    if (c.archive) s.files[kUpdateDir + "/VERSION"] = *c.archive;
    const auto run = RunPrepared(s);
    ASSERT_TRUE(run.box);
    if (c.status == 0) {
      ExpectCompleted(run);
    } else {
      ExpectRefused(run, c.status, "");
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(run.Logged(c.logged));
    }
  }
}

// ---- data volumes (old installations; reached in a network install, where no intermediate
// release is demanded) ----

struct VolumeCase {
  std::string name;
  std::vector<sim::Volume> volumes;
  // Free bytes are set by filling the volume before the updater runs; a volume not listed keeps
  // its free space.
  std::map<std::string, uint64_t> freeBytes;  // volume -> bytes left free
  int64_t packageextractsize;
  int installedBuild;
  bool passes;
  std::string message;              // on refusal
  std::vector<std::string> logged;  // syslog texts expected
  std::vector<std::string> absent;  // syslog texts that must not appear
};

TEST(DataVolumes, RoomForThePackagesOnAnInternalVolume) {
  const sim::Volume internal1{"/volume1", 64ull << 20, false};
  const sim::Volume internal2{"/volume2", 64ull << 20, false};
  const sim::Volume usb{"/volumeUSB1/usbshare1", 64ull << 20, false};
  const sim::Volume readOnly2{"/volume2", 64ull << 20, false, true};
  const std::string passed = "CheckPackageSize, err=0";
  const std::string failed = "CheckPackageSize, err=-1";
  // Builds the refusal sentence with the given number of MB.
  const auto capacity = [](const char* mb) {
    return std::string("Insufficient capacity for update. Please make sure the volume has at least ") + mb +
           " MB available.";
  };
  const std::vector<VolumeCase> cases = {
      {"more than twice the packages' size free", {internal1}, {{"/volume1", (2048 + 4) << 10}}, 1024, 7000, true,
       "", {"[CheckPackageSize] Find [1] internal volume, external volume count= [0]", passed}, {}},
      {"exactly twice is not enough", {internal1}, {{"/volume1", 2048 << 10}}, 1024, 7000, false, capacity("3.00"),
       {"[CheckPackageSize] Find [1] internal volume, external volume count= [0]", failed}, {}},
      {"the message number", {internal1}, {}, 500000, 7000, false, capacity("977.00"), {failed}, {}},
      {"only a USB volume", {usb}, {}, 500000, 7000, true, "", {passed}, {"Find ["}},
      {"full internal volume beside an empty USB volume", {internal1, usb}, {{"/volume1", 0}}, 1024, 7000, false,
       capacity("3.00"), {"[CheckPackageSize] Find [2] internal volume, external volume count= [1]", failed}, {}},
      {"a second internal volume with room", {internal1, internal2}, {{"/volume1", 0}}, 1024, 7000, true, "",
       {"[CheckPackageSize] Find [2] internal volume, external volume count= [0]", passed}, {}},
      {"a read-only volume is not counted", {internal1, readOnly2}, {{"/volume1", 0}}, 1024, 7000, false,
       capacity("3.00"), {"[CheckPackageSize] Find [1] internal volume, external volume count= [0]", failed}, {}},
      {"build 7277 is still checked", {internal1}, {{"/volume1", 0}}, 1024, 7277, false, capacity("3.00"), {failed},
       {}},
      {"build 7278 skips the volume check", {internal1}, {{"/volume1", 0}}, 1024, 7278, true, "", {},
       {"CheckPackageSize, err="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NormalAppliance();
    s.files["/etc.defaults/VERSION"] = Installed(6, 0, c.installedBuild);
    s.files[kUpdateDir + "/VERSION"] = Archive(1000, c.packageextractsize);
    s.volumes = c.volumes;
    MakeNetworkInstall(s);
    // Filling happens after set-up, so FillVolume works on the volumes the sandbox actually
    // mounted.
    const auto run = RunPrepared(s, [&](sim::Sandbox& box) {
      for (const auto& [volume, bytes] : c.freeBytes) {
        std::string error;
        EXPECT_TRUE(sim::FillVolume(box, volume, bytes, &error)) << error;
      }
    });
    ASSERT_TRUE(run.box);
    // A passing case need not complete the whole update; it must not fail the analysis and must
    // reach a 'P' record with value 0.
    if (c.passes) {
      // A full /volume1 may stop the flash stage's backup later on: here only the analysis counts.
      EXPECT_FALSE(run.Logged("fail to analyze")) << run.result.err;
      EXPECT_NE(std::find(run.records.begin(), run.records.end(), Record('P', 0)), run.records.end());
      EXPECT_FALSE(Message(run).has_value());
    } else {
      ExpectRefused(run, 16, c.message);
    }
    for (const auto& text : c.logged) EXPECT_TRUE(run.Logged(text)) << text;
    for (const auto& text : c.absent) EXPECT_FALSE(run.Logged(text)) << text;
    // /tmpRoot must be unmounted again whether the volume check passed or refused.
    ExpectRootUnmounted(run);
  }
}

// ---- sizes beyond every volume ----

// The sizes are 64-bit numbers compared as unsigned: a negative size is a huge one, and the
// reserve or the doubling never wraps a huge size round to a small one. A number beyond 64 bits
// reads as the largest one.
struct HugeSizeCase {
  std::string size;  // as written in VERSION
  bool passes;
};

TEST(SystemPartition, HugeAndNegativeSizesNeverFit) {
  // 1010240 KiB: exactly 1000000 KiB and the reserve.
  const std::vector<HugeSizeCase> cases = {
      {"1000000", true},
      {"1000001", false},
      {"-1", false},
      {"-10240", false},
      {"-10241", false},
      {"-9223372036854775808", false},
      {"9223372036854775807", false},
      {"99999999999999999999", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto s = NormalAppliance();
    s.files[kUpdateDir + "/VERSION"] = ArchiveText(c.size, "10");
    s.partitions = {Part(1, 2048, 2020480), Part(3, 9437184, 1000000)};
    const auto run = RunPrepared(s);
    ASSERT_TRUE(run.box);
    if (c.passes) {
      ExpectCompleted(run);
    } else {
      ExpectRefused(run, 16, kSystemMessage);
      EXPECT_TRUE(run.Logged("System Partition is not sufficient. (1010240 < ")) << run.result.err;
    }
  }
}

TEST(DataVolumes, HugeAndNegativePackageSizesNeverFit) {
  // /volume1 keeps exactly 2 MiB + 4 KiB free: room for 1026 KiB of packages, not for 1027.
  const auto capacity = [](const std::string& mb) {
    return "Insufficient capacity for update. Please make sure the volume has at least " + mb + " MB available.";
  };
  struct Case {
    std::string size;
    bool passes;
    std::string mb;  // the message number on refusal
  };
  // 1025 KiB passes and 1026 is refused. Sizes that are negative or do not fit in 64 bits all give
  // the same huge figure in the message, and 2^62 gives half of it.
  const std::vector<Case> cases = {
      {"1025", true, ""},
      {"1026", false, "3.00"},
      {"-1", false, "18014398509481984.00"},
      {"-10240", false, "18014398509481984.00"},
      {"-9223372036854775000", false, "18014398509481984.00"},
      {"-9223372036854775808", false, "18014398509481984.00"},
      {"9223372036854775807", false, "18014398509481984.00"},
      {"4611686018427387904", false, "9007199254740992.00"},
      {"99999999999999999999", false, "18014398509481984.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto s = NormalAppliance();
    s.files["/etc.defaults/VERSION"] = Installed(6, 0, 7000);
    s.files[kUpdateDir + "/VERSION"] = ArchiveText("1000", c.size);
    s.volumes = {{"/volume1", 64ull << 20, false}};
    MakeNetworkInstall(s);
    const auto run = RunPrepared(s, [&](sim::Sandbox& box) {
      std::string error;
      // /volume1 keeps (2048 + 4) KiB free, 2,101,248 bytes.
      EXPECT_TRUE(sim::FillVolume(box, "/volume1", (2048 + 4) << 10, &error)) << error;
    });
    ASSERT_TRUE(run.box);
    if (c.passes) {
      EXPECT_FALSE(run.Logged("fail to analyze")) << run.result.err;
      EXPECT_TRUE(run.Logged("CheckPackageSize, err=0"));
    } else {
      ExpectRefused(run, 16, capacity(c.mb));
      EXPECT_TRUE(run.Logged("CheckPackageSize, err=-1"));
    }
    ExpectRootUnmounted(run);
  }
}

// ---- the system on disk of a network install ----

TEST(NetworkInstall, ComparesWithTheSystemOnDiskAndAlwaysUnmounts) {
  struct Case {
    std::string name;
    std::optional<std::map<std::string, std::string>> disk;  // files of /dev/sda1; nullopt: no disk
    bool raid;
    int status;
    std::string logged;
  };
  const std::map<std::string, std::string> newer = {
      {"/etc.defaults/VERSION", Installed(7, 3, 99999)}, {"/etc.defaults/nimbinfo.conf", kModel}};
  const std::map<std::string, std::string> older = {
      {"/etc.defaults/VERSION", Installed(7, 1, 42962)}, {"/etc.defaults/nimbinfo.conf", kModel}};
  // An older build on the disk lets the update go on. A newer one refuses with status 10, and a
  // missing root partition refuses with status 5. A disk without a readable VERSION is not treated
  // as a refusal.
  const std::vector<Case> cases = {
      {"no readable record on the disk", std::map<std::string, std::string>{{"/etc/hostname", "x\n"}}, false, 0, ""},
      {"older system on the disk", older, false, 0, "orgBuildNumber = 42962, newBuildNumber=64570"},
      {"newer system on the disk", newer, false, 10, "orgBuildNumber = 99999, newBuildNumber=64570"},
      {"no root partition", std::nullopt, false, 5, "fail to mount root partition at /tmpRoot"},
      {"the RAID device is the root partition", newer, true, 10, "orgBuildNumber = 99999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NormalAppliance();
    // Without /initrd the appliance behaves as a network install, which reads the installed system
    // from the root partition.
    s.initrd = false;
    if (c.raid) {
      s.files["/etc.defaults/nimbinfo.conf"] = kModel + "supportraid=\"yes\"\n";
      // For a RAID model the files go onto the RAID device, which then serves as the root
      // partition.
      s.disks.push_back(sim::RaidSystemDevice(64ull << 20, *c.disk));
    } else if (c.disk) {
      sim::Disk root;
      root.dev_path = "/dev/sda1";
      root.files = *c.disk;
      s.disks.push_back(root);
    }
    const auto run = RunPrepared(s);
    ASSERT_TRUE(run.box);
    if (c.status == 0) {
      ExpectCompleted(run);
    } else {
      ExpectRefused(run, c.status, "");
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(run.Logged(c.logged));
    }
    // Every case, the refused ones included, must leave /tmpRoot unmounted.
    ExpectRootUnmounted(run);
  }
}

}  // namespace
}  // namespace oxn_test
