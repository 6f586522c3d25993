// NLIBCProcForkCloseIo: fork with the child's standard streams on "/dev/null".
#include <unistd.h>

#include <cstdio>

#include "lib/core/error/error.h"
#include "lib/core/proc/proc.h"
#include "lib/core/proc/proc_internal.h"

pid_t NLIBCProcForkCloseIo() {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    OXN_LOG("fork error, errno=%m");
    return -1;
  }
  if (pid == 0) {
    oxn::proc::RedirectStdioToDevNull();
  }
  return pid;
}
