// Running a program with an argument list and waiting for it, loud or quiet.
#include <cerrno>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/core/error/error.h"
#include "lib/core/proc/child_reaping.h"
#include "lib/core/proc/proc.h"
#include "lib/core/proc/proc_internal.h"

int NLIBIProcExecv(const char* path, int flags, const char* const* argv) {
  const oxn::ChildReapingSuspended reaping;
  const pid_t pid = NLIBCProcFork(flags);
  if (pid < 0) {
    NLIBC_ERR_SET(NLIBC_ERR_EXEC);
    return -1;
  }
  if (pid == 0) {
    if ((flags & NLIBC_PROC_EXEC_AS_OWNER) != 0 && !NLIBCProcResetCredentials(path, true)) {
      _exit(255);
    }
    // execv does not change the strings; its prototype predates const.
    execv(path, const_cast<char* const*>(argv));
    _exit(255);
  }
  if ((flags & NLIBC_PROC_FORK_DETACH) != 0) {
    return 0;  // the detached program runs on; pid is 1 and names no child of ours
  }
  int status = 0;
  const pid_t rc = oxn::proc::WaitChild(pid, &status);
  if (rc < 0) {
    if (errno == ECHILD) {
      return 0;
    }
    NLIBC_ERR_SET(NLIBC_ERR_EXEC);
    return -1;
  }
  if (!WIFEXITED(status)) {
    NLIBC_ERR_SET(NLIBC_ERR_EXEC);
    return -1;
  }
  return WEXITSTATUS(status);
}

namespace {

constexpr int kQuietFlags = NLIBC_PROC_FORK_RESET_NICE | NLIBC_PROC_FORK_SETSID |
                            NLIBC_PROC_FORK_CHDIR_ROOT | NLIBC_PROC_FORK_CLEAR_ENV |
                            NLIBC_PROC_FORK_CLOSE_LOCKS | NLIBC_PROC_FORK_DEVNULL;
static_assert(kQuietFlags == 0xBB);

}  // namespace

int NLIBCProcExeclQuiet(const char* path, const char* a1, const char* a2, const char* a3,
                        const char* a4) {
  return NLIBCProcExecl(path, kQuietFlags, a1, a2, a3, a4);
}
