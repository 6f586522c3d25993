// Forking with the standard streams, lock files, environment and session set up for the child.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <csignal>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/core/error/error.h"
#include "lib/core/lock/lock.h"
#include "lib/core/proc/proc.h"
#include "lib/core/proc/proc_internal.h"

namespace {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

void ClearEnvironmentKeepPath() {
  std::unique_ptr<char, FreeDeleter> path;
  if (const char* value = getenv("PATH"); value != nullptr) {
    // Copied because clearenv may release the string getenv returned; if the copy fails, the child
    // runs with an empty environment.
    path.reset(strdup(value));
    if (path == nullptr) {
      OXN_LOG("Failed to keep PATH, %m");
    }
  }
  clearenv();
  if (path != nullptr) {
    setenv("PATH", path.get(), 1);
  }
}

// Closes descriptors 3 .. open-file limit - 1.
void CloseDescriptorsFrom3() {
  struct rlimit limit;
  // A limit of 3 or less leaves no descriptor above standard error to close.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= 3) {
    return;
  }
  // An unlimited limit, or one wider than unsigned, is clamped to UINT_MAX; a limit of 1024 gives
  // last = 1023.
  const unsigned last = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur - 1 > UINT_MAX
                            ? UINT_MAX
                            : static_cast<unsigned>(limit.rlim_cur - 1);
  if (close_range(3, last, 0) == 0) {
    return;
  }
  // Used when close_range fails: each descriptor is closed in turn, stopping at INT_MAX since
  // descriptors are int.
  for (unsigned fd = 3; fd <= last && fd <= static_cast<unsigned>(INT_MAX); ++fd) {
    close(static_cast<int>(fd));
  }
}

// Waits for the intermediate process of a double fork.
pid_t WaitIntermediate(pid_t pid) {
  int status = 0;
  const pid_t rc = oxn::proc::WaitChild(pid, &status);
  if (rc < 0) {
    // ECHILD means the intermediate was already reaped, which counts as success.
    return errno == ECHILD ? 1 : -1;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
}

}  // namespace

namespace oxn::proc {

void DieWithParent(pid_t parent) {
  // If the parent ended before prctl took effect, getppid no longer matches and the child exits at
  // once.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(255);
}

bool RedirectStdioToDevNull() {
  const int fd = open("/dev/null", O_RDWR);
  if (fd < 0) {
    return false;
  }
  for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
    // When open returns 0, 1 or 2 because a standard stream was closed, that descriptor already is
    // a target; it is not duplicated onto itself and not closed afterwards.
    if (fd != target) {
      dup2(fd, target);
    }
  }
  if (fd > STDERR_FILENO) {
    close(fd);
  }
  return true;
}

}  // namespace oxn::proc

pid_t NLIBCProcFork(int flags) {
  // Flushed before forking so that buffered output is not written once by each process.
  std::fflush(nullptr);
  // Taken before fork, so that the child can compare it with getppid.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    NLIBC_ERR_SET(NLIBC_ERR_FORK);
    return -1;
  }
  if (pid > 0) {
    return (flags & NLIBC_PROC_FORK_DETACH) != 0 ? WaitIntermediate(pid) : pid;
  }
  // A detached child is meant to outlive its caller; every other child dies with it.
  if ((flags & NLIBC_PROC_FORK_DETACH) == 0) oxn::proc::DieWithParent(parent);

  if ((flags & NLIBC_PROC_FORK_RESET_NICE) != 0) {
    setpriority(PRIO_PROCESS, 0, 0);
  }
  if ((flags & NLIBC_PROC_FORK_CLEAR_ENV) != 0) {
    ClearEnvironmentKeepPath();
  }
  if ((flags & (NLIBC_PROC_FORK_CLOSE_LOCKS | NLIBC_PROC_FORK_CLOSE_FDS)) != 0) {
    NLIBCFileLockCloseAll();
  }
  if ((flags & NLIBC_PROC_FORK_DEVNULL) != 0) {
    oxn::proc::RedirectStdioToDevNull();
  }
  if ((flags & NLIBC_PROC_FORK_CLOSE_FDS) != 0) {
    CloseDescriptorsFrom3();
  }
  if ((flags & NLIBC_PROC_FORK_DETACH) != 0) {
    const pid_t grandchild = fork();
    if (grandchild < 0) {
      OXN_LOG("Failed to fork(). errno=[%d/%m]", errno);
      _exit(255);
    }
    if (grandchild > 0) {
      // The intermediate ends with status 0, which WaitIntermediate in the parent turns into 1.
      _exit(0);
    }
    usleep(1);
  }
  if ((flags & NLIBC_PROC_FORK_SETSID) != 0) {
    // A forked child never leads a process group, so setsid can succeed here.
    setsid();
  }
  if ((flags & NLIBC_PROC_FORK_CHDIR_ROOT) != 0) {
    if (chdir("/") != 0) {
      OXN_LOG("chdir(/) failed, %m");
    }
  }
  return 0;
}

pid_t NLIBCProcForkCloseIo() {
  std::fflush(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    OXN_LOG("fork error, errno=%m");
    return -1;
  }
  if (pid == 0) {
    oxn::proc::DieWithParent(parent);
    oxn::proc::RedirectStdioToDevNull();
  }
  return pid;
}
