// NLIBCProcReadPidFile: the process id stored in a pid file.
#include <cstdio>

#include "lib/core/error.h"
#include "lib/core/fd.h"
#include "lib/core/proc.h"

// Returns -1 with an error recorded for a null path or a file that cannot be opened, and 0 when
// the file does not start with an unsigned number. Otherwise it returns that number cast to pid_t.
pid_t NLIBCProcReadPidFile(const char* path) {
  if (path == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  const oxn::UniqueFile fp(std::fopen(path, "re"));
  if (fp == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_OPEN);
    return -1;
  }
  unsigned pid = 0;
  if (std::fscanf(fp.get(), "%u\n", &pid) != 1) {
    return 0;
  }
  return static_cast<pid_t>(pid);
}
