// Tests of the lock table itself; these touch no lock file.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include "lib/core/lock/lock.h"

namespace {

// Table order is the order in which one request takes its locks. That is why the sandbox tests
// take pw before host and host before ftp, and why lock_nimbinfo, bit 0x800, comes first.
TEST(LockTableTest, HoldsTheTwentyEightLocksInTakingOrder) {
  struct Expected {
    const char* name;
    uint32_t mask;
  };
  constexpr Expected kExpected[NLIBC_FILE_LOCK_COUNT] = {
      {"lock_nimbinfo", 0x800},        {"lock_pw", 0x10},
      {"lock_gr", 0x20},               {"lock_rc", 0x80},
      {"lock_host", 0x100},            {"lock_smb", 0x40},
      {"lock_exports", 0x200},         {"lock_nw", 0x400},
      {"lock_apple", 0x1000},          {"lock_snmp", 0x2000},
      {"lock_win", 0x4000},            {"lock_tapebkp", 0x8000},
      {"lock_connect", 0x10000},       {"lock_usbidmap", 0x20000},
      {"lock_duseruid", 0x40000},      {"lock_dusergid", 0x80000},
      {"lock_fstab", 0x100000},        {"lock_hotswap", 0x200000},
      {"lock_space", 0x400000},        {"lock_ttys1", 0x800000},
      {"lock_srvmgr", 0x1000000},      {"lock_nimbmount", 0x2000000},
      {"lock_lunbkptask", 0x4000000},  {"lock_lunbkp_env", 0x8000000},
      {"lock_pkg", 0x10000000},        {"lock_ftp_currlog", 0x20000000},
      {"lock_sshd_refernce", 0x40000000}, {"lock_sftp_currlog", 0x80000000},
  };
  const FILE_LOCK_ENTRY* table = NLIBCFileLockTableGet();
  ASSERT_NE(table, nullptr);
  uint32_t all_bits = 0;
  for (int i = 0; i < NLIBC_FILE_LOCK_COUNT; ++i) {
    EXPECT_EQ(std::string(table[i].path), std::string("/run/nimbsdk/lock/") + kExpected[i].name) << i;
    EXPECT_EQ(table[i].mask, kExpected[i].mask) << i;
    EXPECT_EQ(table[i].stream, nullptr) << i;
    EXPECT_EQ(table[i].useCount, 0) << i;
    // Twenty-eight single-bit masks from 0x10 to 0x80000000 cover bits 4 to 31, leaving the low
    // four bits for the operation.
    all_bits |= table[i].mask;
  }
  // The entry after the last is the terminator with mask 0 that table walks stop on.
  EXPECT_EQ(table[NLIBC_FILE_LOCK_COUNT].mask, 0u);
  // Every bit but the four operation bits names exactly one lock.
  EXPECT_EQ(all_bits, ~NLIBC_FILE_LOCK_OP_MASK);
}

// A new thread gets a table of its own, and the main thread gets the same pointer on every call.
TEST(LockTableTest, EachThreadHasItsOwnTable) {
  const FILE_LOCK_ENTRY* mine = NLIBCFileLockTableGet();
  const FILE_LOCK_ENTRY* other = nullptr;
  std::thread([&other] { other = NLIBCFileLockTableGet(); }).join();
  EXPECT_NE(other, nullptr);
  EXPECT_NE(other, mine);
  EXPECT_EQ(NLIBCFileLockTableGet(), mine);
}

}  // namespace
