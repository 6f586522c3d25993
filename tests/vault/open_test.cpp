// Opening the vault: the boot partition is mounted under the boot lock with up to five mount
// attempts and nothing released between them; the hook closes only what it opened.
#include <sys/mount.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/vault/vault_fixture.h"

namespace {

using namespace vault_test;

// The boot partition cannot be mounted while its device node is away (and another program's
// mount sits at "/tmp/bootmnt"; a mount of the boot partition itself there would count as the
// stale mount of a killed run, which the lock-and-mount replaces). The stand-in for "/bin/mkdir"
// (run before every mount attempt) counts its calls and, at the call named by "/tmp/free_at", if
// any, removes the other mount and puts the device node back.
sim::Scenario BusyAppliance() {
  sim::Scenario s = Appliance();
  sim::Stub mkdir_stub;
  mkdir_stub.path = "/bin/mkdir";
  mkdir_stub.shell =
      "n=$(cat /tmp/mkdir_calls 2>/dev/null || echo 0); n=$((n + 1)); echo $n > /tmp/mkdir_calls; "
      "if [ -f /tmp/free_at ] && [ \"$n\" = \"$(cat /tmp/free_at)\" ]; then "
      "umount /tmp/bootmnt; mv /dev/nimbboot2.away /dev/nimbboot2; fi";
  s.stubs.push_back(mkdir_stub);
  return s;
}

// Another program's mount at "/tmp/bootmnt", and the boot partition's device node away.
void MountBlocker() {
  ASSERT_EQ(mkdir(kBootMountPoint, 0755), 0);
  ASSERT_EQ(mount("other", kBootMountPoint, "tmpfs", 0, nullptr), 0);
  ASSERT_EQ(rename(kBootDevice2, "/dev/nimbboot2.away"), 0);
}

int MkdirCalls(sim::Sandbox& box) { return static_cast<int>(box.Calls("/bin/mkdir").size()); }

TEST(VaultOpen, PartitionThatMountsOnTheThirdAttempt) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(BusyAppliance(), [](sim::Sandbox& box) {
    MountBlocker();
    ASSERT_TRUE(Spit("/tmp/free_at", "3\n"));
    ASSERT_TRUE(VaultOpen());
    EXPECT_EQ(MkdirCalls(box), 3);
    EXPECT_EQ(SemValue(), 0) << "the lock is held exactly once";
    EXPECT_EQ(Slurp(kInstallFlagPath), "1");
    EXPECT_EQ(Slurp("/tmp/bootmnt/zImage"), "kernel image\n");

    EXPECT_TRUE(VaultClose());
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(Slurp(kInstallFlagPath), "0");
    EXPECT_FALSE(IsMountPoint(kBootMountPoint));
  });
}

TEST(VaultOpen, GivesUpAfterFiveAttemptsWithoutReleasingAnything) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(BusyAppliance(), [](sim::Sandbox& box) {
    MountBlocker();
    EXPECT_FALSE(VaultOpen());
    EXPECT_EQ(MkdirCalls(box), 5);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_TRUE(IsMountPoint(kBootMountPoint)) << "the other mount was left alone";

    // The hook: the failed open is not followed by a close, which would unmount the other
    // mount and give back a lock that is not held.
    ASSERT_EQ(rename("/dev/nimbboot2.away", kBootDevice2), 0);
    PutVault(OracleSeal("legacy", Plaintext()));
    ASSERT_EQ(rename(kBootDevice2, "/dev/nimbboot2.away"), 0);
    EXPECT_EQ(UpdateNimbPKIVaultKey(), -1);
    EXPECT_EQ(MkdirCalls(box), 10);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_TRUE(IsMountPoint(kBootMountPoint));
    const auto open = Records(box, "UpdateNimbPKIVaultKey fail (open)");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_TRUE(open[0].text.starts_with("vault_hook.cpp:")) << open[0].text;
    EXPECT_EQ(open[0].priority, LOG_ERR);
    EXPECT_FALSE(Logged(box, "fail (close)"));
    EXPECT_EQ(LibrariesPresent(), 8);
  });
}

}  // namespace
