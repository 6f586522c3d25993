// The archive installation end to end: the real updater places a system archive made with xz,
// its companions and the SAS tool on the target volume of a simulated appliance, and takes them
// away again when the installation fails.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/core/cksum/cksum.h"
#include "tests/install/install_fixture.h"

namespace install_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using oxn_test::Record;

struct InstallRun {
  std::unique_ptr<sim::Sandbox> box;
  sim::RunResult result;
  std::vector<std::string> records;
};

InstallRun RunIn(std::unique_ptr<sim::Sandbox> box, const std::vector<std::string>& options) {
  InstallRun run;
  run.box = std::move(box);
  run.result = run.box->RunUpdater(options);
  run.records = run.box->ProgressRecords();
  return run;
}

// Leaves about keep_bytes free on the tmpfs volume (0: none at all).
void FillVolume(sim::Sandbox& box, const std::string& volume, size_t keep_bytes) {
  const auto r = box.Run({"/bin/sh", "-c",
                          "dd if=/dev/zero of=\"$1/filler\" bs=4096 2>/dev/null; "
                          "[ \"$2\" -eq 0 ] || truncate -s -\"$2\" \"$1/filler\"",
                          "sh", volume, std::to_string(keep_bytes)});
  ASSERT_EQ(r.status, 0) << r.err;
}

// A placed archive and its checksum line verify with the checksum-list verification; one
// changed byte in the archive makes the verification fail.
void ExpectVerifiable(sim::Sandbox& box, const std::string& placed) {
  const auto list = box.ReadFile("/volume1/checksum.nimb");
  ASSERT_TRUE(list.has_value());
  const auto fields = cksum_test::Fields(*list);
  ASSERT_EQ(fields.size(), 5u) << *list;
  EXPECT_EQ(std::count(list->begin(), list->end(), '\n'), 1) << *list;
  EXPECT_EQ(fields[2], placed);
  EXPECT_EQ(fields[1], std::to_string(box.ReadFile("/volume1/" + placed)->size()));
  sim::RunInSandbox(box, [&] {
    EXPECT_EQ(NIMBCksumVerify("/volume1"), 0);
    const std::string path = "/volume1/" + placed;
    std::string content = cksum_test::ReadFile(path);
    content[content.size() / 2] ^= 0x20;
    ASSERT_TRUE(cksum_test::WriteFile(path, content));
    EXPECT_NE(NIMBCksumVerify("/volume1"), 0);
  });
}

TEST(InstallRun, ArchiveIsDecompressedOrMovedWithAVerifiableChecksum) {
  SIM_REQUIRE_ROOT();
  const std::string content = SystemContent(3 << 20);
  struct Case {
    bool force;
    XzLayout layout;
  };
  for (const Case& c : {Case{true, kOneBlock}, Case{true, kMultiBlock}, Case{false, kMultiBlock}}) {
    const bool force = c.force;
    SCOPED_TRACE((force ? "-x: decompressed, " : "little room: moved, ") + c.layout.Name());
    auto s = InstallAppliance();
    s.files[kUpdateDir + "/noflashupdate"] = "";
    std::string error;
    auto box = sim::Sandbox::Create(s, &error);
    ASSERT_TRUE(box) << error;
    MakeXz(*box, kUpdateDir + "/hda1.tgz", content, c.layout);
    const std::string archive = box->ReadFile(kUpdateDir + "/hda1.tgz").value_or("");
    // Without -x, whatever the version record says, 2 MiB of room is too little to decompress.
    if (!force) FillVolume(*box, "/volume1", 2 << 20);
    const InstallRun run = RunIn(std::move(box), force ? std::vector<std::string>{"-x"} : std::vector<std::string>{});
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.records.back(), Record('R', 0));
    EXPECT_THAT(run.records, ::testing::Contains(Record('C', 70)));
    if (force) {
      EXPECT_TRUE(Logged(*run.box, "Decompress hda1.tgz to NimbUpgrade.tar"));
      EXPECT_EQ(run.box->ReadFile("/volume1/NimbUpgrade.tar"), content);
      EXPECT_EQ(run.box->ReadFile(kUpdateDir + "/hda1.tgz"), archive);  // read, not consumed
      EXPECT_FALSE(run.box->Exists("/volume1/NimbUpgrade.tar.gz"));
      ExpectVerifiable(*run.box, "NimbUpgrade.tar");
    } else {
      EXPECT_TRUE(Logged(*run.box, "Move hda1.tgz to NimbUpgrade.tar.gz"));
      EXPECT_EQ(run.box->ReadFile("/volume1/NimbUpgrade.tar.gz"), archive);
      EXPECT_FALSE(run.box->Exists(kUpdateDir + "/hda1.tgz"));
      EXPECT_FALSE(run.box->Exists("/volume1/NimbUpgrade.tar"));
      ExpectVerifiable(*run.box, "NimbUpgrade.tar.gz");
    }
  }
}

void ExpectDamagedArchiveFails(const XzLayout& layout) {
  auto s = InstallAppliance();
  s.files[kUpdateDir + "/packages/a.spk"] = "package a";
  s.files[kUpdateDir + "/indexdb.txz"] = "index";
  std::string error;
  auto box = sim::Sandbox::Create(s, &error);
  ASSERT_TRUE(box) << error;
  MakeXz(*box, kUpdateDir + "/hda1.tgz", SystemContent(1 << 20), layout);
  std::string damaged = box->ReadFile(kUpdateDir + "/hda1.tgz").value_or("");
  ASSERT_GT(damaged.size(), 1000u);
  for (size_t i = damaged.size() / 3; i < damaged.size() / 3 + 64; ++i) damaged[i] = static_cast<char>(~damaged[i]);
  ASSERT_TRUE(box->WriteFile(kUpdateDir + "/hda1.tgz", damaged));

  const InstallRun run = RunIn(std::move(box), {"-x"});
  EXPECT_EQ(run.result.status, 26);
  EXPECT_EQ(run.records.back(), Record('C', -26));
  EXPECT_TRUE(Logged(*run.box, "Fail to move/extract hda1 and packages!!"));
  EXPECT_FALSE(Logged(*run.box, "fail to rollback flash"));
  EXPECT_EQ(run.box->ReadFile("/proc/sys/kernel/nimb_install_flag"), "0");  // the rollback ran and unlocked
  EXPECT_THAT(Listing(*run.box, "/volume1"), ElementsAre("upd@te"));
  EXPECT_EQ(run.box->ReadFile(kUpdateDir + "/hda1.tgz"), damaged);
  EXPECT_EQ(run.box->ReadFile(kUpdateDir + "/packages/a.spk"), "package a");
  EXPECT_EQ(run.box->ReadFile(kUpdateDir + "/indexdb.txz"), "index");
}

// A damaged archive fails the decompression: 26, the rollback, nothing left on the target
// volume, and the archive and its companions still in the update directory as they were; with
// one block as with many decoded by several threads.
TEST(InstallRun, DamagedArchiveEndsWith26AndLeavesTheVolumeClean) {
  SIM_REQUIRE_ROOT();
  for (const XzLayout& layout : {kOneBlock, kMultiBlock}) {
    SCOPED_TRACE(layout.Name());
    ExpectDamagedArchiveFails(layout);
  }
}

// A volume that fills up while "checksum.nimb" is written fails the run instead of leaving an
// archive whose checksum line the next boot would reject; the moved archive goes back, by rename
// on the same volume or by copy from another one.
TEST(InstallRun, FullVolumeWhileWritingTheChecksumEndsWith26AndKeepsTheArchive) {
  SIM_REQUIRE_ROOT();
  for (const std::string target : {"/volume1", "/volume2"}) {
    SCOPED_TRACE(target);
    auto s = InstallAppliance();
    s.files[kUpdateDir + "/noflashupdate"] = "";
    s.volumes.push_back({"/volume2", 8 << 20});
    std::string error;
    auto box = sim::Sandbox::Create(s, &error);
    ASSERT_TRUE(box) << error;
    MakeXz(*box, kUpdateDir + "/hda1.tgz", SystemContent(1 << 20));
    const std::string archive = box->ReadFile(kUpdateDir + "/hda1.tgz").value_or("");
    // Room for exactly the archive's pages on another volume: full once it is there.
    FillVolume(*box, target, target == "/volume1" ? 0 : (archive.size() + 4095) / 4096 * 4096);

    const InstallRun run = RunIn(std::move(box), {"-v", target});
    EXPECT_EQ(run.result.status, 26);
    EXPECT_EQ(run.records.back(), Record('C', -26));
    EXPECT_TRUE(Logged(*run.box, "Move hda1.tgz to NimbUpgrade.tar.gz"));
    EXPECT_FALSE(Logged(*run.box, "UPDTExecute(/bin/mv"));  // the move itself worked
    EXPECT_TRUE(Logged(*run.box, "writing unequal bytes to file"));
    EXPECT_TRUE(Logged(*run.box, "Failed to write checksum of " + target + "/NimbUpgrade.tar.gz under " + target));
    EXPECT_FALSE(Logged(*run.box, "is written"));
    EXPECT_EQ(run.box->ReadFile(kUpdateDir + "/hda1.tgz"), archive);
    EXPECT_FALSE(run.box->Exists(target + "/NimbUpgrade.tar.gz"));
  }
}

// A run killed after the archive was moved to the target volume but before its checksum line was
// complete: the re-run puts the archive back first and places it again, so its success is
// honest (the placed archive verifies against a complete line).
TEST(InstallRun, ReRunAfterAKillBetweenTheMoveAndTheChecksumPlacesTheArchiveAgain) {
  SIM_REQUIRE_ROOT();
  struct Case {
    const char* name;
    bool emptyList;
    bool force;
  };
  for (const Case& c : {Case{"empty list, moved again", true, false}, Case{"no list, decompressed", false, true}}) {
    SCOPED_TRACE(c.name);
    auto s = InstallAppliance();
    s.files[kUpdateDir + "/noflashupdate"] = "";
    std::string error;
    auto box = sim::Sandbox::Create(s, &error);
    ASSERT_TRUE(box) << error;
    const std::string content = SystemContent(1 << 20);
    MakeXz(*box, "/volume1/NimbUpgrade.tar.gz", content);
    const std::string archive = box->ReadFile("/volume1/NimbUpgrade.tar.gz").value_or("");
    if (c.emptyList) {
      ASSERT_TRUE(box->WriteFile("/volume1/checksum.nimb", ""));
    }
    if (!c.force) FillVolume(*box, "/volume1", 2 << 20);

    const InstallRun run = RunIn(std::move(box), c.force ? std::vector<std::string>{"-x"} : std::vector<std::string>{});
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.records.back(), Record('R', 0));
    EXPECT_TRUE(Logged(*run.box, "moved /volume1/NimbUpgrade.tar.gz back to " + kUpdateDir + "/hda1.tgz"));
    if (c.force) {
      EXPECT_EQ(run.box->ReadFile("/volume1/NimbUpgrade.tar"), content);
      ExpectVerifiable(*run.box, "NimbUpgrade.tar");
    } else {
      EXPECT_EQ(run.box->ReadFile("/volume1/NimbUpgrade.tar.gz"), archive);
      ExpectVerifiable(*run.box, "NimbUpgrade.tar.gz");
    }
  }
}

// Without a system archive only the companions are placed; an older packages tree and SAS tool
// on the volume give way to the new ones entirely.
TEST(InstallRun, CompanionsAreMovedWithoutAnArchiveAndReplaceOlderOnes) {
  SIM_REQUIRE_ROOT();
  auto s = InstallAppliance();
  s.files[kUpdateDir + "/packages/a.spk"] = "package a";
  s.files[kUpdateDir + "/packages/b.spk"] = "package b";
  s.files[kUpdateDir + "/indexdb.txz"] = "index";
  s.files[kUpdateDir + "/nimbhdpack_img.txz"] = "hdpack";
  s.files[kUpdateDir + "/sas_fw_upgrade_tool"] = "#!/bin/sh\necho new tool\n";
  s.files["/volume1/NimbUpgradePackages/old.spk"] = "stale package";
  s.files["/volume1/NimbUpgradePackages/packages/a.spk"] = "stale nested";
  s.files["/volume1/sas_fw_upgrade_tool/old-file"] = "old tool";
  std::string error;
  auto box = sim::Sandbox::Create(s, &error);
  ASSERT_TRUE(box) << error;

  const InstallRun run = RunIn(std::move(box), {});
  EXPECT_EQ(run.result.status, 0);
  EXPECT_THAT(run.records, ::testing::IsSupersetOf({Record('C', 0), Record('C', 70), Record('C', 100)}));
  EXPECT_FALSE(run.box->Exists("/volume1/checksum.nimb"));
  EXPECT_FALSE(run.box->Exists("/volume1/NimbUpgrade.tar"));
  EXPECT_FALSE(run.box->Exists("/volume1/NimbUpgrade.tar.gz"));
  EXPECT_THAT(Listing(*run.box, "/volume1/NimbUpgradePackages"), ElementsAre("a.spk", "b.spk"));
  EXPECT_EQ(run.box->ReadFile("/volume1/NimbUpgradePackages/a.spk"), "package a");
  EXPECT_EQ(run.box->ReadFile("/volume1/NimbUpgradeIndexdb.txz"), "index");
  EXPECT_EQ(run.box->ReadFile("/volume1/NimbUpgradeNimbhdpackImg.txz"), "hdpack");
  EXPECT_EQ(run.box->ReadFile("/volume1/sas_fw_upgrade_tool"), "#!/bin/sh\necho new tool\n");
  for (const char* moved : {"packages", "indexdb.txz", "nimbhdpack_img.txz", "sas_fw_upgrade_tool"}) {
    EXPECT_FALSE(run.box->Exists(kUpdateDir + "/" + moved)) << moved;
  }
}

// A SAS tool that is not executable is not a tool: it stays where it is.
TEST(InstallRun, SasToolThatIsNotExecutableIsLeftAlone) {
  SIM_REQUIRE_ROOT();
  auto s = InstallAppliance();
  s.files[kUpdateDir + "/sas_fw_upgrade_tool"] = "not a program";
  s.files["/volume1/sas_fw_upgrade_tool/old-file"] = "old tool";
  const auto run = oxn_test::RunUpdater(s, {});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.box->ReadFile("/volume1/sas_fw_upgrade_tool/old-file"), "old tool");
  EXPECT_EQ(run.box->ReadFile(kUpdateDir + "/sas_fw_upgrade_tool"), "not a program");
}

}  // namespace
}  // namespace install_test
