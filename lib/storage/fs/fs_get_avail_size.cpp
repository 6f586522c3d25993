// NIMBFSGetFSAvailSize: free room of the filesystem that holds a path.
#include <sys/statfs.h>

#include "lib/core/error/error.h"
#include "lib/storage/fs/fs.h"

uint64_t NIMBFSGetFSAvailSize(const char* path) {
  if (path == nullptr) {
    // This module's records carry "module(line)" without a colon.
    oxn::LogWrite(LOG_ERR, "%s(%d)bad parameter", __FILE_NAME__, __LINE__);
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return 0;
  }
  struct statfs st {};
  if (statfs(path, &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}
