// NLIBCProcAliveByPidFile: whether the process named by a pid file exists.
#include "lib/core/proc/proc.h"

int NLIBCProcAliveByPidFile(const char* path) {
  const pid_t pid = NLIBCProcReadPidFile(path);
  return pid > 0 ? NLIBCProcAlive(pid) : 0;
}
