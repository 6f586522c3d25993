// The re-key hook as a row of the pre-hook table, through the real `updater -k pre`: a soft row
// whose failure is logged while the rows after it still run, selected by the installed build.
#include <string>

#include <gtest/gtest.h>

#include "tests/vault/vault_fixture.h"

namespace {

using namespace vault_test;

// Builds the text of /etc.defaults/VERSION with only the build number varying, so each case
// chooses which pre-hook rows apply; for example, Installed("23722") yields buildnumber="23722".
std::string Installed(const char* build) {
  return std::string("majorversion=\"7\"\nminorversion=\"1\"\nbuildphase=\"GM\"\nbuildnumber=\"") + build +
         "\"\nproductversion=\"7.1\"\n";
}

// Index of the first record holding needle at or after from, or npos.
size_t FindRecord(sim::Sandbox& box, const std::string& needle, size_t from = 0) {
  // The syslog is read again on every call, so records from earlier runs in the same sandbox are
  // seen too. Passing the index of an earlier match as from lets a caller require one record to
  // follow another.
  const auto records = box.Syslog();
  for (size_t i = from; i < records.size(); ++i) {
    if (records[i].text.find(needle) != std::string::npos) return i;
  }
  return std::string::npos;
}

TEST(VaultHookRow, VaultThatCannotBeRekeyedFailsItsRowOnly) {
  SIM_REQUIRE_ROOT();
  auto s = Appliance();
  s.files["/etc.defaults/VERSION"] = Installed("23722");
  std::string error;
  auto box = sim::Sandbox::Create(s, &error);
  ASSERT_TRUE(box) << error;
  // A vault of the right size whose bytes are a single repeated value, which the test expects the
  // row's load step to fail on.
  const std::string garbage(kVaultFileSize, '\x5a');
  sim::RunInSandbox(*box, [&] { PutVault(garbage); });

  // The soft row's failure must not reach the exit status, which stays 0.
  const sim::RunResult run = box->RunUpdater({"-k", "pre"});
  EXPECT_EQ(run.status, 0) << run.err;
  const size_t failed = FindRecord(*box, "UpdateNimbPKIVaultKey fail (load)");
  ASSERT_NE(failed, std::string::npos);
  // Searching from the load failure onward checks that the row's failure is logged after the
  // hook's own message. Searching from the row onward then checks that the next row, 25000, runs
  // later.
  const size_t row = FindRecord(*box, "failed to execute action: 23722", failed);
  ASSERT_NE(row, std::string::npos);
  EXPECT_NE(FindRecord(*box, "execute hook action for version: 25000", row), std::string::npos)
      << "the row after the vault row still runs";

  // A failed row leaves everything as it was: the vault bytes, the partition names, every stale
  // library, the semaphore value and the unmounted boot partition.
  sim::RunInSandbox(*box, [&] {
    const VaultState after = ReadVaultState();
    EXPECT_EQ(after.content, garbage);
    EXPECT_EQ(after.names, kCleanPartition);
    EXPECT_EQ(LibrariesPresent(), static_cast<int>(kStaleLibraries.size()));
    EXPECT_EQ(SemValue(), 1);
    EXPECT_FALSE(IsMountPoint(kBootMountPoint));
  });
}

TEST(VaultHookRow, InstalledBuildSelectsTheRow) {
  SIM_REQUIRE_ROOT();
  struct Case {
    const char* build;
    bool rekeyed;
  };
  // Build 23722 selects the re-key row. Build 23723 does not, so its vault, /Sone.9 and the
  // libraries must stay untouched.
  for (const Case c : {Case{"23722", true}, Case{"23723", false}}) {
    SCOPED_TRACE(c.build);
    auto s = Appliance();
    s.files["/etc.defaults/VERSION"] = Installed(c.build);
    std::string error;
    auto box = sim::Sandbox::Create(s, &error);
    ASSERT_TRUE(box) << error;
    const std::string plain = Plaintext(3);
    sim::RunInSandbox(*box, [&] { PutVault(OracleSeal("legacy", plain)); });
    // A snapshot taken before the run, compared afterwards only when no re-key is expected.
    const auto legacy = box->ReadDiskFile(kBootDevice2, "/Sone.9");
    ASSERT_TRUE(legacy.has_value());

    const sim::RunResult run = box->RunUpdater({"-k", "pre"});
    EXPECT_EQ(run.status, 0) << run.err;
    // Neither case may log any record naming the re-key step, so a successful re-key writes
    // nothing under that name.
    EXPECT_EQ(FindRecord(*box, "UpdateNimbPKIVaultKey"), std::string::npos);
    EXPECT_EQ(FindRecord(*box, "execute hook action for version: 23722") != std::string::npos, c.rekeyed);

    if (!c.rekeyed) {
      EXPECT_EQ(box->ReadDiskFile(kBootDevice2, "/Sone.9"), legacy);
    }
    sim::RunInSandbox(*box, [&] {
      const VaultState after = ReadVaultState();
      ASSERT_TRUE(after.content.has_value());
      if (c.rekeyed) {
        // After a re-key, the vault opens under the current key to the same plaintext, and all
        // stale libraries are gone.
        EXPECT_EQ(OracleOpen("current", *after.content), plain);
        EXPECT_EQ(LibrariesPresent(), 0);
      } else {
        EXPECT_EQ(LibrariesPresent(), static_cast<int>(kStaleLibraries.size()));
      }
    });
  }
}

}  // namespace
