// NLIBCFileLockCloseAll: drops every open lock file of the calling thread's table.
#include "lib/core/lock/file_lock_internal.h"
#include "lib/core/lock/lock.h"

int NLIBCFileLockCloseAll() {
  int rc = 0;
  for (FILE_LOCK_ENTRY* entry = NLIBCFileLockTableGet(); entry->mask != 0; ++entry) {
    if (oxn::filelock::CloseEntry(*entry) != 0) {
      rc = -1;
    }
  }
  return rc;
}
