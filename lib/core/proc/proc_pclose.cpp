// NLIBCProcPclose: closes a stream of NLIBCProcPopenv and waits for its child.
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "lib/core/error/error.h"
#include "lib/core/proc/proc.h"
#include "lib/core/proc/proc_internal.h"

int NLIBCProcPclose(FILE* stream) {
  if (stream == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  pid_t pid = -1;
  {
    const oxn::proc::PipeListGuard guard;
    for (oxn::proc::PipeRecord** link = &oxn::proc::PipeListHead(); *link != nullptr;
         link = &(*link)->next) {
      oxn::proc::PipeRecord* rec = *link;
      if (rec->stream == stream) {
        pid = rec->pid;
        // Closed under the lock, so no pipe child forked meanwhile can inherit the end.
        std::fclose(stream);
        *link = rec->next;
        std::free(rec);
        break;
      }
    }
  }
  if (pid < 0) {
    NLIBC_ERR_SET(NLIBC_ERR_NOT_PIPE);
    return -1;
  }
  int status = 0;
  const pid_t rc = oxn::proc::WaitChild(pid, &status);
  if (rc < 0) {
    if (errno == ECHILD) {
      return 0;
    }
    NLIBC_ERR_SET(NLIBC_ERR_NOT_PIPE);
    return -1;
  }
  return status;
}
