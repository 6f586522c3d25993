// NLIBCProcReadPidFile: the process id stored in a pid file.
#include <cstdio>
#include <limits>

#include "lib/core/error/error.h"
#include "lib/core/posix/fd.h"
#include "lib/core/proc/proc.h"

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
  // Read wider than a pid, so that a damaged file ("-5", "4294967297") is not wrapped into a
  // process group or into another process's id (init) by the narrowing: such a file holds no
  // process id.
  unsigned long pid = 0;
  if (std::fscanf(fp.get(), "%lu\n", &pid) != 1 ||
      pid > static_cast<unsigned long>(std::numeric_limits<pid_t>::max())) {
    return 0;
  }
  return static_cast<pid_t>(pid);
}
