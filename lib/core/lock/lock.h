// File locks: the per-thread table of the 28 lock files under "/run/nimbsdk/lock", taking and
// releasing several of them in one call, creating missing lock files, and dropping a forked
// child's copies of them.
#pragma once

#include <cstdint>
#include <cstdio>

// One lock of the calling thread's table. The table holds 28 entries in the fixed order in
// which locks are always taken, followed by an end entry whose mask is 0.
struct FILE_LOCK_ENTRY {
  FILE* stream;      // the open lock file while this thread holds the lock, else null
  const char* path;  // the lock file
  uint32_t mask;     // the lock's bit
  int32_t useCount;  // lock calls of this thread not yet matched by an unlock
  int32_t mode;      // the lock operation the lock was taken with
};

inline constexpr int NLIBC_FILE_LOCK_COUNT = 28;

// A request word is lock bits OR-ed with a lock operation in its low four bits, encoded as
// for flock: shared 1, exclusive 2, non-blocking 4 (5 shared non-blocking, 6 exclusive
// non-blocking).
inline constexpr uint32_t NLIBC_FILE_LOCK_OP_MASK = 0xF;

// The calling thread's lock table (never null).
[[nodiscard]] FILE_LOCK_ENTRY* NLIBCFileLockTableGet();

// Takes every lock of `request` with its operation. timeout: seconds, 0 for one attempt,
// -1 for no limit; passes are 50 ms apart. 0 when all requested locks are held; -1 with
// 0x0400 (not obtained in time, or a shared non-blocking lock asked for exclusive
// non-blocking), 0x0900 (lock file missing and not creatable) or 0x0D00 (bad operation).
// A failed call leaves nothing of the request held.
[[nodiscard]] int NLIBCFileLock(uint32_t request, int timeout);

// Gives back one use of every held lock in `bits`; the last use unlocks and closes the file.
// 0, or -1 if a release failed (0x0500 for a failed unlock).
int NLIBCFileUnlock(uint32_t bits);

// Creates every missing lock file (mode 0444); the directory is not created. 0, or -1 with
// 0x0900.
[[nodiscard]] int NLIBCFileLockCheckDir();

// Closes every open lock file of the calling thread's table without unlocking it first and
// sets the use counts to 0. 0, or -1 if closing a file failed.
int NLIBCFileLockCloseAll();
