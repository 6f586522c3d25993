// NLIBCProcSignalByPidFile: sends a signal to the process named by a pid file.
#include <signal.h>

#include "lib/core/error/error.h"
#include "lib/core/proc/proc.h"

int NLIBCProcSignalByPidFile(const char* path, int sig) {
  if (path == nullptr || sig < 0) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  const pid_t pid = NLIBCProcReadPidFile(path);
  if (pid <= 0) {
    NLIBC_ERR_SET(NLIBC_ERR_OPEN);
    return -1;
  }
  if (kill(pid, sig) != 0) {
    NLIBC_ERR_SET(NLIBC_ERR_SYSCALL);
    return -1;
  }
  return 0;
}
