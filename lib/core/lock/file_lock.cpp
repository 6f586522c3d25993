// Taking file locks, and making sure the lock directory and files exist.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>

#include "lib/core/error/error.h"
#include "lib/core/lock/lock.h"
#include "lib/core/posix/fd.h"

namespace {

constexpr int kSharedNonBlocking = LOCK_SH | LOCK_NB;
constexpr int kExclusiveNonBlocking = LOCK_EX | LOCK_NB;

// The time-out is counted in 10 ms steps; each failed pass is followed by a 50 ms pause.
constexpr int64_t kStepsPerSecond = 100;
constexpr int64_t kStepsPerPause = 5;
constexpr auto kPause = std::chrono::milliseconds(50);

[[nodiscard]] bool IsLockOperation(int op) {
  return op == LOCK_SH || op == LOCK_EX || op == kSharedNonBlocking || op == kExclusiveNonBlocking;
}

enum class PassResult { kObtained, kNotObtained, kRefused };

// One walk over the table. On anything but success, every lock touched by this pass has
// been given back, so the use counts are those from before the pass.
PassResult LockPass(uint32_t wanted, int op) {
  uint32_t touched = 0;
  uint32_t obtained = 0;
  for (FILE_LOCK_ENTRY* entry = NLIBCFileLockTableGet(); entry->mask != 0; ++entry) {
    if ((entry->mask & wanted) == 0) {
      continue;
    }
    if (entry->stream != nullptr) {
      ++entry->useCount;
      touched |= entry->mask;
      if (entry->mode == kSharedNonBlocking && op == kExclusiveNonBlocking) {
        NLIBCFileUnlock(touched);
        return PassResult::kRefused;
      }
      obtained |= entry->mask;
      continue;
    }
    FILE* fp = std::fopen(entry->path, "re");
    if (fp == nullptr) {
      continue;  // unobtainable in this pass
    }
    entry->stream = fp;
    entry->useCount = 1;
    touched |= entry->mask;
    if (flock(fileno(fp), op) != 0) {
      NLIBCFileUnlock(touched);
      return PassResult::kNotObtained;
    }
    entry->mode = op;
    obtained |= entry->mask;
  }
  if (obtained == wanted) {
    return PassResult::kObtained;
  }
  NLIBCFileUnlock(obtained);
  return PassResult::kNotObtained;
}

}  // namespace

int NLIBCFileLock(uint32_t request, int timeout) {
  const int op = static_cast<int>(request & NLIBC_FILE_LOCK_OP_MASK);
  if (!IsLockOperation(op)) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  if (NLIBCFileLockCheckDir() != 0) {
    return -1;
  }
  if (timeout < -1) {
    NLIBC_ERR_SET(NLIBC_ERR_LOCK);
    return -1;
  }
  const uint32_t wanted = request & ~NLIBC_FILE_LOCK_OP_MASK;
  const int64_t budget = static_cast<int64_t>(timeout) * kStepsPerSecond;
  for (int64_t elapsed = 0;;) {
    switch (LockPass(wanted, op)) {
      case PassResult::kObtained:
        return 0;
      case PassResult::kRefused:
        NLIBC_ERR_SET(NLIBC_ERR_LOCK);
        return -1;
      case PassResult::kNotObtained:
        break;
    }
    if (timeout == 0) {
      NLIBC_ERR_SET(NLIBC_ERR_LOCK);
      return -1;
    }
    std::this_thread::sleep_for(kPause);
    elapsed += kStepsPerPause;
    if (timeout != -1 && elapsed > budget) {
      NLIBC_ERR_SET(NLIBC_ERR_LOCK);
      return -1;
    }
  }
}

int NLIBCFileLockCheckDir() {
  for (const FILE_LOCK_ENTRY* entry = NLIBCFileLockTableGet(); entry->mask != 0; ++entry) {
    struct stat st;
    if (stat(entry->path, &st) == 0 && S_ISREG(st.st_mode)) {
      continue;
    }
    const oxn::UniqueFd file(open(entry->path, O_WRONLY | O_CREAT | O_CLOEXEC, 0444));
    if (!file) {
      NLIBC_ERR_SET(NLIBC_ERR_OPEN);
      return -1;
    }
    // The creation mode is subject to the umask; the files must be 0444 exactly.
    if (fchmod(file.get(), 0444) != 0) {
      OXN_LOG("fchmod failed, %m");
    }
  }
  return 0;
}
