// Releasing file locks: the named ones, or every lock file this process holds open.
#include <sys/file.h>

#include "lib/core/error/error.h"
#include "lib/core/lock/file_lock_internal.h"
#include "lib/core/lock/lock.h"

// Only the calling thread's table is walked; a bit whose lock is not held is skipped and does not
// change the result.
int NLIBCFileUnlock(uint32_t bits) {
  int rc = 0;
  for (FILE_LOCK_ENTRY* entry = NLIBCFileLockTableGet(); entry->mask != 0; ++entry) {
    if ((entry->mask & bits) == 0 || entry->stream == nullptr) {
      continue;
    }
    // Nested lock calls are counted: with useCount 2 the first unlock only drops it to 1 and keeps
    // the file locked.
    if (entry->useCount > 1) {
      --entry->useCount;
      continue;
    }
    if (flock(fileno(entry->stream), LOCK_UN) != 0) {
      NLIBC_ERR_SET(NLIBC_ERR_UNLOCK);
      rc = -1;
    }
    // The entry is closed and reset even when the unlock failed.
    if (oxn::filelock::CloseEntry(*entry) != 0) {
      rc = -1;
    }
  }
  return rc;
}

// Ignores use counts and sends no LOCK_UN; each entry is simply closed and reset.
int NLIBCFileLockCloseAll() {
  int rc = 0;
  for (FILE_LOCK_ENTRY* entry = NLIBCFileLockTableGet(); entry->mask != 0; ++entry) {
    if (oxn::filelock::CloseEntry(*entry) != 0) {
      rc = -1;
    }
  }
  return rc;
}
