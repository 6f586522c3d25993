// The re-key hook and the vault file operations against the reference derivation: a legacy
// vault re-sealed under the current key, a current vault left alone, vault files of the wrong
// shape refused, and a flush that fails midway leaving the old vault as it was.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "tests/vault/vault_fixture.h"

namespace {

using namespace vault_test;

// The legacy vault must come out sealed under the current key only, with permission bits 0400, no
// extra name on the partition, all eight stale libraries gone while kOtherLibrary stays, and no
// record containing "fail"; a second run must then take the skip path.
TEST(VaultRekey, LegacyVaultIsResealedUnderTheCurrentKey) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(Appliance(), [](sim::Sandbox& box) {
    const std::string plain = Plaintext();
    // The host's own /proc/cpuinfo: its clock lines change between the oracle's read and the
    // program's, which the legacy key must not notice.
    PutVault(OracleSeal("legacy", plain));

    EXPECT_EQ(UpdateNimbPKIVaultKey(), 0);
    EXPECT_EQ(SemValue(), 1) << "the boot lock is released";
    EXPECT_FALSE(IsMountPoint(kBootMountPoint));

    const VaultState after = ReadVaultState();
    ASSERT_TRUE(after.content.has_value());
    // Masking with 07777 drops the file-type bits so only the permission bits are compared.
    EXPECT_EQ(after.mode & 07777, 0400u);
    EXPECT_EQ(after.names, kCleanPartition) << "no temporary file is left";
    EXPECT_EQ(OracleOpen("current", *after.content), plain);
    // The legacy key must no longer open the rewritten bytes, which shows the re-seal really
    // changed the key.
    EXPECT_EQ(OracleOpen("legacy", *after.content), std::nullopt);

    // LibrariesPresent counts only the entries of kStaleLibraries, so 0 means each of the eight
    // was removed.
    EXPECT_EQ(LibrariesPresent(), 0);
    EXPECT_EQ(access(kOtherLibrary, F_OK), 0);
    EXPECT_FALSE(Logged(box, "fail"));

    // A second run finds a current vault.
    EXPECT_EQ(UpdateNimbPKIVaultKey(), 0);
    EXPECT_TRUE(Logged(box, "new vault, skip update"));
    // Compared with the first run's bytes: the skip path writes nothing.
    EXPECT_EQ(ReadVaultState().content, after.content);
  });
}

// The vault is placed with mode 0600, which differs from the 0400 a flush produces, so an equal
// mode and an equal inode show the file was neither rewritten nor replaced by a rename.
TEST(VaultRekey, CurrentVaultIsLeftUntouched) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(Appliance(), [](sim::Sandbox& box) {
    const std::string sealed = OracleSeal("current", Plaintext(2));
    PutVault(sealed, 0600);
    const VaultState before = ReadVaultState();

    EXPECT_EQ(UpdateNimbPKIVaultKey(), 0);
    const VaultState after = ReadVaultState();
    EXPECT_EQ(after.content, sealed);
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.mode, before.mode);
    // All eight libraries remaining shows the skip path removes none.
    EXPECT_EQ(LibrariesPresent(), 8);
    // Exactly one skip record, and its text begins with the hook's source file name.
    const auto skip = Records(box, "new vault, skip update");
    ASSERT_EQ(skip.size(), 1u);
    EXPECT_TRUE(skip[0].text.starts_with("vault_hook.cpp:")) << skip[0].text;
    EXPECT_EQ(SemValue(), 1);
  });
}

// What sits at the vault's name, how the legacy load refuses it, and the log line it gives.
struct BadVault {
  const char* name;
  // Writes the case's object at kPeekVault through the peek mount, given a good legacy-sealed
  // vault of 512 bytes.
  void (*place)(const std::string& legacy);
  // The exact text of the single record the load must produce.
  const char* log;
  int priority;
};

// 511 and 513 bytes sit one either side of the 512-byte vault; the flipped bit keeps the size
// right so only decryption can fail, and that case alone is logged at LOG_ERR rather than
// LOG_CRIT.
const BadVault kBadVaults[] = {
    {"511 bytes", [](const std::string& v) { ASSERT_TRUE(Spit(kPeekVault, v.substr(0, 511), 0400)); },
     "invalid Vault: st_size", LOG_CRIT},
    {"513 bytes", [](const std::string& v) { ASSERT_TRUE(Spit(kPeekVault, v + "x", 0400)); },
     "invalid Vault: st_size", LOG_CRIT},
    {"directory", [](const std::string&) { ASSERT_EQ(mkdir(kPeekVault, 0700), 0); }, "invalid Vault: !S_ISREG",
     LOG_CRIT},
    {"symbolic link to a good vault",
     [](const std::string& v) {
       // The link target holds a good vault, so only the link itself can cause the refusal.
       ASSERT_TRUE(Spit("/tmp/bootpeek/Sone.9.real", v, 0400));
       ASSERT_EQ(symlink("Sone.9.real", kPeekVault), 0);
     },
     "unable to load the Vault (open), Too many levels of symbolic links", LOG_CRIT},
    {"missing", [](const std::string&) {}, "unable to load the Vault (open), No such file or directory", LOG_CRIT},
    {"one bit flipped",
     [](const std::string& v) {
       std::string bad = v;
       // XOR with 0x10 flips one bit of byte 100.
       bad[100] = static_cast<char>(bad[100] ^ 0x10);
       ASSERT_TRUE(Spit(kPeekVault, bad, 0400));
     },
     "fail to decrypt vault", LOG_ERR},
};

// For each bad vault the direct calls must log exactly one record, and the hook must then return
// -1, log the load failure, and leave the file, the names, the libraries and the lock as they
// were.
TEST(VaultRekey, VaultOfTheWrongShapeIsRefusedAndKept) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(Appliance(), [](sim::Sandbox& sandbox) {
    sim::Sandbox* box = &sandbox;
    const std::string legacy = OracleSeal("legacy", Plaintext());
    for (const BadVault& bad : kBadVaults) {
      SCOPED_TRACE(bad.name);
      // Start from a clean partition holding only what the case places.
      WithBootPartition([&] {
        // remove_all also clears a directory left by the previous case; neither call fails when
        // the name is absent.
        std::filesystem::remove_all(kPeekVault);
        std::filesystem::remove("/tmp/bootpeek/Sone.9.real");
        bad.place(legacy);
      });
      // The syslog accumulates across cases, so the count taken here isolates this case's records.
      const size_t records_before = box->Syslog().size();
      ASSERT_TRUE(VaultOpen());
      EXPECT_FALSE(VaultIsNew());
      unsigned char plain[kVaultPlainSize];
      EXPECT_FALSE(VaultLoadLegacy(plain, sizeof plain));
      EXPECT_TRUE(VaultClose());
      const auto records = box->Syslog();
      ASSERT_EQ(records.size(), records_before + 1) << "VaultIsNew is silent; the load logs once";
      EXPECT_EQ(records.back().text, bad.log);
      EXPECT_EQ(records.back().priority, bad.priority);

      // Read through the peek mount after the close, so the code under test no longer holds the
      // partition.
      const VaultState before = ReadVaultState();
      EXPECT_EQ(UpdateNimbPKIVaultKey(), -1);
      EXPECT_TRUE(Logged(*box, "UpdateNimbPKIVaultKey fail (load)"));
      const VaultState after = ReadVaultState();
      EXPECT_EQ(after.content, before.content);
      EXPECT_EQ(after.mode, before.mode);
      EXPECT_EQ(after.names, before.names);
      EXPECT_EQ(LibrariesPresent(), 8);
      EXPECT_EQ(SemValue(), 1);
    }
  });
}

TEST(VaultRekey, PlaintextOfAnotherSizeIsRefused) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(Appliance(), [] {
    PutVault(OracleSeal("legacy", Plaintext()));
    ASSERT_TRUE(VaultOpen());
    // One byte longer than the plaintext, so the call passing kVaultPlainSize + 1 still points at
    // memory that exists.
    unsigned char plain[kVaultPlainSize + 1] = {};
    EXPECT_FALSE(VaultLoadLegacy(plain, kVaultPlainSize - 1));
    EXPECT_FALSE(VaultLoadLegacy(plain, kVaultPlainSize + 1));
    EXPECT_FALSE(VaultLoadLegacy(nullptr, kVaultPlainSize));
    EXPECT_FALSE(VaultFlush(plain, kVaultPlainSize - 1));
    EXPECT_FALSE(VaultFlush(plain, kVaultPlainSize + 1));
    // The correct length still loads after the refusals, so they left the open vault usable.
    EXPECT_TRUE(VaultLoadLegacy(plain, kVaultPlainSize));
    EXPECT_TRUE(VaultClose());
    // Still not a current vault: neither refused flush changed the file.
    EXPECT_FALSE(VaultIsNew()) << "the refused flushes did not write";
  });
}

// Fills the boot partition mounted at the peek directory until no block is left (root may use the reserved ones).
void FillPartition() {
  // O_EXCL makes a filler left by an earlier arm without its disarm fail here.
  const int fd = open("/tmp/bootpeek/filler", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  // Whole 4096-byte blocks first; the halving chunks (512, 256, ... 1, ten sizes) then take
  // whatever partial space remains, so even a one-byte write afterwards fails.
  while (write(fd, block.data(), block.size()) > 0) {
  }
  for (size_t chunk = 512; chunk > 0; chunk /= 2) {
    while (write(fd, block.data(), chunk) > 0) {
    }
  }
  // The last failed write must have stopped for lack of space, not for another error.
  ASSERT_EQ(errno, ENOSPC);
  fsync(fd);
  close(fd);
}

// How a flush is made to fail midway, and the log line it gives.
struct FlushFault {
  const char* name;
  void (*arm)();
  // Runs right after the flush, before VaultClose, so the close and the later state reads are not
  // hit by the fault.
  void (*disarm)();
  const char* log;
};

// Both faults make the new file's write fail partway through, and each names the errno text the
// flush logs.
const FlushFault kFlushFaults[] = {
    {"partition full", [] { WithBootPartition(FillPartition); },
     [] { WithBootPartition([] { ASSERT_EQ(unlink("/tmp/bootpeek/filler"), 0); }); },
     "unable to flush the Vault (write), No space left on device"},
    {"write cut short by the file size limit",
     [] {
       // With the default action, a write past RLIMIT_FSIZE raises SIGXFSZ and kills the test
       // process; ignored, the write fails with EFBIG instead.
       signal(SIGXFSZ, SIG_IGN);
       // Soft limit 100 bytes, below the 512-byte vault; the hard limit stays unlimited so disarm
       // may raise the soft one again.
       const rlimit limit{100, RLIM_INFINITY};
       ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
     },
     [] {
       const rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
       ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
     },
     "unable to flush the Vault (write), File too large"},
};

TEST(VaultRekey, FlushFailingMidwayLeavesTheOldVault) {
  SIM_REQUIRE_ROOT();
  for (const FlushFault& fault : kFlushFaults) {
    SCOPED_TRACE(fault.name);
    // Each fault gets a fresh sandbox, so the partition, the lock and the syslog start clean.
    sim::RunInSandbox(Appliance(), [&](sim::Sandbox& box) {
      const std::string legacy = OracleSeal("legacy", Plaintext());
      PutVault(legacy);

      ASSERT_TRUE(VaultOpen());
      fault.arm();
      // Plaintext(3) differs from the sealed Plaintext(), so a partial rewrite would show in the
      // content check.
      const std::string plain = Plaintext(3);
      EXPECT_FALSE(VaultFlush(reinterpret_cast<const unsigned char*>(plain.data()), plain.size()));
      fault.disarm();
      EXPECT_TRUE(VaultClose());
      const auto records = Records(box, "unable to flush the Vault");
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].text, fault.log);
      EXPECT_EQ(records[0].priority, LOG_CRIT);
      VaultState state = ReadVaultState();
      EXPECT_EQ(state.content, legacy);
      // No temporary name is left beside the vault after the failed write.
      EXPECT_EQ(state.names, kCleanPartition);

      // The hook meeting the same fault keeps the vault legacy and the libraries in place.
      fault.arm();
      EXPECT_EQ(UpdateNimbPKIVaultKey(), -1);
      fault.disarm();
      EXPECT_TRUE(Logged(box, "UpdateNimbPKIVaultKey fail (flush)"));
      EXPECT_EQ(LibrariesPresent(), 8);
      EXPECT_EQ(SemValue(), 1);
      state = ReadVaultState();
      EXPECT_EQ(state.content, legacy);
      EXPECT_EQ(state.names, kCleanPartition);
      // The kept bytes still open to the original plaintext under the legacy key.
      EXPECT_EQ(OracleOpen("legacy", *state.content), Plaintext());
    });
  }
}

// A rename of the new file onto a non-empty directory must fail; only the log prefix is checked
// because the errno text after it is not pinned.
TEST(VaultRekey, FlushOntoADirectoryLeavesItAndNoTemporaryFile) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(Appliance(), [](sim::Sandbox& box) {
    WithBootPartition([] {
      ASSERT_EQ(mkdir(kPeekVault, 0700), 0);
      ASSERT_TRUE(Spit("/tmp/bootpeek/Sone.9/keep", "keep"));
    });
    ASSERT_TRUE(VaultOpen());
    const std::string plain = Plaintext();
    EXPECT_FALSE(VaultFlush(reinterpret_cast<const unsigned char*>(plain.data()), plain.size()));
    // Read through the code's own mount while it is still open: the directory's content survived.
    EXPECT_EQ(Slurp("/tmp/bootmnt/Sone.9/keep"), "keep");
    EXPECT_TRUE(VaultClose());
    EXPECT_TRUE(Logged(box, "unable to flush the Vault (rename), "));
    EXPECT_EQ(ReadVaultState().names, kCleanPartition);
  });
}

// The appliance's boot partition starts with only zImage, so the flush has no vault to replace.
TEST(VaultRekey, FlushCreatesAMissingVault) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(Appliance(), [] {
    ASSERT_TRUE(VaultOpen());
    const std::string plain = Plaintext(4);
    EXPECT_FALSE(VaultIsNew());
    EXPECT_TRUE(VaultFlush(reinterpret_cast<const unsigned char*>(plain.data()), plain.size()));
    // VaultIsNew turns true only once a current-key vault exists.
    EXPECT_TRUE(VaultIsNew());
    EXPECT_TRUE(VaultClose());
    const VaultState state = ReadVaultState();
    ASSERT_TRUE(state.content.has_value());
    // Exact mode: a regular file with permission bits 0400 only.
    EXPECT_EQ(state.mode, S_IFREG | 0400);
    EXPECT_EQ(OracleOpen("current", *state.content), plain);
  });
}

}  // namespace
