// Process ids: liveness of a pid or of the pid in a pid file, reading pid files, signalling by pid
// file.
#include <cerrno>
#include <cstdio>
#include <limits>
#include <signal.h>

#include "lib/core/error/error.h"
#include "lib/core/posix/fd.h"
#include "lib/core/proc/proc.h"

int NLIBCProcAlive(pid_t pid) {
  // 0 and negative numbers name process groups, never one process.
  if (pid <= 0) {
    return 0;
  }
  return kill(pid, 0) == 0 || errno == EPERM ? 1 : 0;
}

int NLIBCProcAliveByPidFile(const char* path) {
  const pid_t pid = NLIBCProcReadPidFile(path);
  return pid > 0 ? NLIBCProcAlive(pid) : 0;
}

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
