// NLIBCFileLockCheckDir: creates the lock files that are missing (read-only for everybody).
#include <fcntl.h>
#include <sys/stat.h>

#include "lib/core/error/error.h"
#include "lib/core/posix/fd.h"
#include "lib/core/lock/lock.h"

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
