// The archive installation's parts, called in the appliance sandbox: the space rule at its
// boundary, the checksum writer and its failures, the removal of the placed files, and the
// watch over the decompression child.
#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/core/cksum/cksum.h"
#include "tests/install/install_fixture.h"
#include "updater/driver_state.h"
#include "updater/install/install.h"

namespace install_test {
namespace {

using ::testing::ElementsAre;

std::int64_t FreeKiB(const char* path) {
  struct statfs fs {};
  EXPECT_EQ(statfs(path, &fs), 0);
  return static_cast<std::int64_t>((static_cast<unsigned __int128>(fs.f_bsize) * fs.f_bavail) >> 10);
}

// The driver's state as the copy stage sees it, with the working directory entered.
void EnterCopyStage(std::int64_t extract, std::int64_t others, bool force) {
  oxn::UpdaterState& st = oxn::State();
  st.updateDir = kUpdateDir;
  st.targetVolume = "/volume1";
  st.forceDecompress = force;
  st.patch.extractsize = extract;
  st.patch.packageextractsize = others;
  st.patch.indexdbextractsize = others;
  st.patch.nimbhdpackimgextractsize = others;
  ASSERT_EQ(chdir(kUpdateDir.c_str()), 0);
}

struct SpaceCase {
  std::string name;
  std::int64_t needBelowFree;  // the four sizes sum to free KiB minus this (when sized)
  bool sized;                  // false: the sizes below
  std::int64_t extract, others;
  bool force;
  bool decompressed;
  std::string logged;  // "@" stands for free + 1, "#" for the free KiB
};

TEST(InstallSpaceRule, DecompressOnlyWithTenMebibytesToSpare) {
  SIM_REQUIRE_ROOT();
  const std::string content = SystemContent(256 << 10);
  const std::vector<SpaceCase> cases = {
      {"exactly 10240 KiB to spare", 10240, true, 0, 0, false, true, ""},
      {"one KiB short", 10239, true, 0, 0, false, false, "Require @ KB > free space # KB"},
      {"sizes summing to 0", 0, false, 0, 0, false, false, "Bad parameters 0"},
      {"sizes summing below 0", 0, false, 5, -10, false, false, "Bad parameters -25"},
      {"-x with sizes summing to 0", 0, false, 0, 0, true, true, ""},
      {"-x with far too little room", 0, false, LLONG_MAX / 2, 1, true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto box = sim::Sandbox::Create(InstallAppliance(), &error);
    ASSERT_TRUE(box) << error;
    MakeXz(*box, kUpdateDir + "/hda1.tgz", content);
    sim::RunInSandbox(*box, [&] {
      const std::int64_t freeKiB = FreeKiB("/volume1");
      const std::int64_t need = freeKiB - c.needBelowFree;
      if (c.sized) {
        EnterCopyStage(need - 30, 10, c.force);
      } else {
        EnterCopyStage(c.extract, c.others, c.force);
      }
      EXPECT_EQ(UPDTInstallSystemArchive(), 0);
      std::string logged = c.logged;
      if (const auto at = logged.find('@'); at != std::string::npos) logged.replace(at, 1, std::to_string(freeKiB + 1));
      if (const auto hash = logged.find('#'); hash != std::string::npos) logged.replace(hash, 1, std::to_string(freeKiB));
      if (!logged.empty()) {
        EXPECT_TRUE(Logged(*box, logged)) << logged;
      } else {
        EXPECT_FALSE(Logged(*box, "Require") || Logged(*box, "Bad parameters"));
      }
    });
    EXPECT_EQ(box->Exists("/volume1/NimbUpgrade.tar"), c.decompressed);
    EXPECT_EQ(box->Exists("/volume1/NimbUpgrade.tar.gz"), !c.decompressed);
    EXPECT_EQ(box->Exists(kUpdateDir + "/hda1.tgz"), c.decompressed);
    if (c.decompressed) {
      EXPECT_EQ(box->ReadFile("/volume1/NimbUpgrade.tar"), content);
    }
  }
}

TEST(ArchiveChecksum, OneLineThatVerifiesAndReplacesAnOlderList) {
  SIM_REQUIRE_ROOT();
  auto s = InstallAppliance();
  s.files["/volume1/NimbUpgrade.tar"] = SystemContent(100000);
  s.files["/volume1/checksum.nimb"] = "1 2 old 3 4\n5 6 older 7 8\n";
  sim::RunInSandbox(s, [](sim::Sandbox& box) {
    ASSERT_EQ(chdir(kUpdateDir.c_str()), 0);
    EXPECT_EQ(UPDTWriteArchiveChecksum("/volume1/NimbUpgrade.tar"), 1);
    char cwd[256];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), kUpdateDir);
    const std::string list = cksum_test::ReadFile("/volume1/checksum.nimb");
    ASSERT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;
    const auto f = cksum_test::Fields(list);
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[1], "100000");
    EXPECT_EQ(f[2], "NimbUpgrade.tar");  // the tool ran beside the file, on its base name
    const long long key = std::stoll(f[3]);
    EXPECT_GE(key, 100000);
    EXPECT_LE(key, 100000 + 100000 - 4);
    EXPECT_EQ(NIMBCksumVerify("/volume1"), 0);
    const auto calls = box.Calls("/usr/bin/cksum");
    ASSERT_EQ(calls.size(), 2u);  // the writer's, then the verifier's
    EXPECT_THAT(calls[0].argv, ElementsAre("/usr/bin/cksum", "-o", "3", "NimbUpgrade.tar"));
    EXPECT_EQ(calls[0].cwd, "/volume1");
    EXPECT_TRUE(Logged(box, "checksum of /volume1/NimbUpgrade.tar is written"));
  });
}

struct ChecksumFailure {
  std::string name;
  sim::StubAnswer tool;  // answer of the checksum tool (no shell)
  bool archive;          // the archive exists
  bool fullVolume;
  std::string logged;
};

// Each failure gives 0 with the working directory restored; none leaves a line that claims
// to describe the archive.
TEST(ArchiveChecksum, FailuresReturnZero) {
  SIM_REQUIRE_ROOT();
  const std::vector<ChecksumFailure> cases = {
      {"no archive", {0, "1 2 NimbUpgrade.tar\n", ""}, false, false, "/volume1/NimbUpgrade.tar not exists!"},
      {"tool fails", {1, "1 2 NimbUpgrade.tar\n", ""}, true, false, "printed no line"},
      {"tool prints nothing", {0, "", ""}, true, false, "printed no line"},
      {"volume full", {0, "1 2 NimbUpgrade.tar\n", ""}, true, true, "writing unequal bytes to file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = InstallAppliance();
    SetChecksumTool(s, sim::Stub{"/usr/bin/cksum", c.tool, {}, ""});
    s.install_updater = false;  // called in-process; the small volume is filled below
    s.volumes[0].size_bytes = 4 << 20;
    if (c.archive) s.files["/volume1/NimbUpgrade.tar"] = "system";
    sim::RunInSandbox(s, [&](sim::Sandbox& box) {
      if (c.fullVolume) {
        ASSERT_EQ(box.Run({"/bin/sh", "-c", "dd if=/dev/zero of=/volume1/filler bs=4096 2>/dev/null; true"}).status, 0);
      }
      ASSERT_EQ(chdir(kUpdateDir.c_str()), 0);
      EXPECT_EQ(UPDTWriteArchiveChecksum("/volume1/NimbUpgrade.tar"), 0);
      char cwd[256];
      ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
      EXPECT_EQ(std::string(cwd), kUpdateDir);
      EXPECT_TRUE(Logged(box, c.logged)) << c.logged;
      EXPECT_FALSE(Logged(box, "is written"));
      EXPECT_EQ(cksum_test::ReadFile("/volume1/checksum.nimb"), "");
    });
  }
}

// Every destination goes; "checksum.nimb" stays; an archive that this run did not move is not
// taken into the update directory.
TEST(RemoveUpgradeFiles, RemovesEveryDestinationButTheChecksumList) {
  SIM_REQUIRE_ROOT();
  auto s = InstallAppliance();
  for (const char* name : {"NimbUpgrade.tar", "NimbUpgrade.tar.gz", "NimbUpgradeIndexdb.txz",
                           "NimbUpgradeNimbhdpackImg.txz", "checksum.nimb", "other"}) {
    s.files[std::string("/volume1/") + name] = name;
  }
  s.files["/volume1/NimbUpgradePackages/sub/a.spk"] = "a";
  s.files["/volume1/sas_fw_upgrade_tool/bin/tool"] = "#!/bin/sh\n";
  std::string error;
  auto box = sim::Sandbox::Create(s, &error);
  ASSERT_TRUE(box) << error;
  sim::RunInSandbox(*box, [] {
    EnterCopyStage(0, 0, false);
    UPDTRemoveUpgradeFiles();
    UPDTRemoveUpgradeFiles();  // the rollback calls it again: nothing left to do, nothing logged
  });
  EXPECT_THAT(Listing(*box, "/volume1"), ElementsAre("checksum.nimb", "nimbb@ckup", "other", "upd@te"));
  EXPECT_FALSE(box->Exists(kUpdateDir + "/hda1.tgz"));
  EXPECT_FALSE(Logged(*box, "fail"));
}

// The decompression child is watched with a time-out that ends as soon as the child does.
TEST(ChildWatch, NoticesTheEndAtOnceAndTellsExitFromSignal) {
  SIM_REQUIRE_ROOT();
  sim::Scenario s;
  s.install_updater = false;
  sim::RunInSandbox(s, [](sim::Sandbox& box) {
    const pid_t quick = fork();
    ASSERT_GE(quick, 0);
    if (quick == 0) {
      usleep(200 * 1000);
      _exit(3);
    }
    oxn::ChildWatch watch(quick);
    EXPECT_FALSE(watch.Reap().has_value());  // still running
    const auto start = std::chrono::steady_clock::now();
    watch.Wait(std::chrono::seconds(20));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::seconds(10)) << "the wait did not end with the child";
    std::optional<int> status;
    for (int i = 0; i < 100 && !status; ++i) {
      status = watch.Reap();
      if (!status) watch.Wait(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, 3);

    const pid_t killed = fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
      pause();
      _exit(0);
    }
    oxn::ChildWatch victim(killed);
    ASSERT_EQ(kill(killed, SIGKILL), 0);
    victim.Wait(std::chrono::seconds(20));
    EXPECT_EQ(victim.Reap(), -1);
    EXPECT_TRUE(Logged(box, "ended by signal 9"));
  });
}

}  // namespace
}  // namespace install_test
