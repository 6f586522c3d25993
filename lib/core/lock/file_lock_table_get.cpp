// The per-thread lock table: its constant template, its owner and the fork handler that
// empties a forked child's copy.
#include <pthread.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "lib/core/error/error.h"
#include "lib/core/lock/file_lock_internal.h"
#include "lib/core/lock/lock.h"

namespace {

#define OXN_LOCK_DIR "/run/nimbsdk/lock/"

// Table order is the order in which locks are always taken.
constexpr std::array<FILE_LOCK_ENTRY, NLIBC_FILE_LOCK_COUNT + 1> kTemplate{{
    {nullptr, OXN_LOCK_DIR "lock_nimbinfo", 0x800, 0, 0},
    {nullptr, OXN_LOCK_DIR "lock_pw", 0x10, 0, 0},
    {nullptr, OXN_LOCK_DIR "lock_gr", 0x20, 0, 0},
    {nullptr, OXN_LOCK_DIR "lock_rc", 0x80, 0, 0},
    {nullptr, OXN_LOCK_DIR "lock_host", 0x100, 0, 0},
    {nullptr, OXN_LOCK_DIR "lock_smb", 0x40, 0, 0},
    {nullptr, OXN_LOCK_DIR "lock_exports", 0x200, 0, 0},
    {nullptr, OXN_LOCK_DIR "lock_nw", 0x400, 0, 0},
    {nullptr, OXN_LOCK_DIR "lock_apple", 0x1000, 0, 0},
    {nullptr, OXN_LOCK_DIR "lock_snmp", 0x2000, 0, 0},
    {nullptr, OXN_LOCK_DIR "lock_win", 0x4000, 0, 0},
    {nullptr, OXN_LOCK_DIR "lock_tapebkp", 0x8000, 0, 0},
    {nullptr, OXN_LOCK_DIR "lock_connect", 0x10000, 0, 0},
    {nullptr, OXN_LOCK_DIR "lock_usbidmap", 0x20000, 0, 0},
    {nullptr, OXN_LOCK_DIR "lock_duseruid", 0x40000, 0, 0},
    {nullptr, OXN_LOCK_DIR "lock_dusergid", 0x80000, 0, 0},
    {nullptr, OXN_LOCK_DIR "lock_fstab", 0x100000, 0, 0},
    {nullptr, OXN_LOCK_DIR "lock_hotswap", 0x200000, 0, 0},
    {nullptr, OXN_LOCK_DIR "lock_space", 0x400000, 0, 0},
    {nullptr, OXN_LOCK_DIR "lock_ttys1", 0x800000, 0, 0},
    {nullptr, OXN_LOCK_DIR "lock_srvmgr", 0x1000000, 0, 0},
    {nullptr, OXN_LOCK_DIR "lock_nimbmount", 0x2000000, 0, 0},
    {nullptr, OXN_LOCK_DIR "lock_lunbkptask", 0x4000000, 0, 0},
    {nullptr, OXN_LOCK_DIR "lock_lunbkp_env", 0x8000000, 0, 0},
    {nullptr, OXN_LOCK_DIR "lock_pkg", 0x10000000, 0, 0},
    {nullptr, OXN_LOCK_DIR "lock_ftp_currlog", 0x20000000, 0, 0},
    {nullptr, OXN_LOCK_DIR "lock_sshd_refernce", 0x40000000, 0, 0},
    {nullptr, OXN_LOCK_DIR "lock_sftp_currlog", 0x80000000, 0, 0},
    {nullptr, nullptr, 0, 0, 0},
}};

#undef OXN_LOCK_DIR

// Owns the thread's open lock files: a thread that ends gives its locks back.
struct LockTable {
  std::array<FILE_LOCK_ENTRY, NLIBC_FILE_LOCK_COUNT + 1> entries = kTemplate;

  LockTable() = default;
  LockTable(const LockTable&) = delete;
  LockTable& operator=(const LockTable&) = delete;
  ~LockTable() {
    for (FILE_LOCK_ENTRY& entry : entries) {
      oxn::filelock::CloseEntry(entry);
    }
  }
};

thread_local LockTable t_table;

// Child side of every fork: the child's copies of the forking thread's lock files are closed
// so that it never believes it holds a lock. The parent keeps its locks, which belong to its
// own open files; so no unlock here.
void DropLocksInChild() {
  for (FILE_LOCK_ENTRY& entry : t_table.entries) {
    oxn::filelock::CloseEntry(entry);
  }
}

bool RegisterForkHandler() {
  if (const int rc = pthread_atfork(nullptr, nullptr, DropLocksInChild); rc != 0) {
    errno = rc;
    OXN_LOG("Failed to register fork handler (%m)");
    return false;
  }
  return true;
}

[[maybe_unused]] const bool g_fork_handler_registered = RegisterForkHandler();

}  // namespace

namespace oxn::filelock {

int CloseEntry(FILE_LOCK_ENTRY& entry) {
  int rc = 0;
  if (entry.stream != nullptr) {
    rc = std::fclose(entry.stream);
  }
  entry.stream = nullptr;
  entry.useCount = 0;
  entry.mode = 0;
  return rc;
}

}  // namespace oxn::filelock

FILE_LOCK_ENTRY* NLIBCFileLockTableGet() { return t_table.entries.data(); }
