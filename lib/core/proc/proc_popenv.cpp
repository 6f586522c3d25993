// NLIBCProcPopenv: starts a program connected to the caller by a pipe, as the mode string
// says, and records the stream in the list of open pipes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "lib/core/error/error.h"
#include "lib/core/posix/fd.h"
#include "lib/core/proc/proc.h"
#include "lib/core/proc/proc_internal.h"

namespace {

using oxn::proc::PipeRecord;
using oxn::UniqueFd;

enum class ErrorStream { kNull, kWithOutput, kOnly };  // read mode: where standard error goes

struct PopenMode {
  bool read = false;
  bool write = false;
  ErrorStream error = ErrorStream::kNull;
  bool keep_cloexec = false;
  bool as_owner = false;
};

[[nodiscard]] bool ParseMode(const char* text, PopenMode& mode) {
  for (const char* c = text; *c != '\0'; ++c) {
    switch (*c) {
      case 'r': mode.read = true; break;
      case 'w': mode.write = true; break;
      case 'B': mode.error = ErrorStream::kWithOutput; break;
      case 'E': mode.error = ErrorStream::kOnly; break;
      case 'e': mode.keep_cloexec = true; break;
      case 'p': mode.as_owner = true; break;
      default: return false;
    }
  }
  return mode.read != mode.write;
}

struct FreeDeleter {
  void operator()(PipeRecord* p) const { std::free(p); }
};

void ClearCloexec(int fd) {
  const int fd_flags = fcntl(fd, F_GETFD);
  if (fd_flags < 0 || fcntl(fd, F_SETFD, fd_flags & ~FD_CLOEXEC) < 0) {
    OXN_LOG("fcntl failed, %m");
  }
}

// Makes `target` a copy of the pipe end that survives exec.
void ConnectPipe(int end, int target) {
  if (end == target) {
    ClearCloexec(end);
  } else {
    dup2(end, target);
  }
}

// Child side: wire the standard streams, drop the other pipes and exec. Never returns.
[[noreturn]] void RunChild(const char* path, const char* const* argv, const PopenMode& mode,
                           int child_end) {
  bool to_null[3] = {true, true, true};
  if (mode.read) {
    if (mode.error != ErrorStream::kOnly) {
      ConnectPipe(child_end, STDOUT_FILENO);
      to_null[STDOUT_FILENO] = false;
    }
    if (mode.error != ErrorStream::kNull) {
      ConnectPipe(child_end, STDERR_FILENO);
      to_null[STDERR_FILENO] = false;
    }
  } else {
    ConnectPipe(child_end, STDIN_FILENO);
    to_null[STDIN_FILENO] = false;
  }
  if (const int null_fd = open("/dev/null", O_RDWR); null_fd >= 0) {
    for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
      if (to_null[target] && null_fd != target) {
        dup2(null_fd, target);
      }
    }
    if (null_fd > STDERR_FILENO) {
      close(null_fd);
    }
  }
  // The caller's ends of earlier pipes may have lost close-on-exec; this child must not keep
  // them, or their children would never see the end of input.
  for (const PipeRecord* rec = oxn::proc::PipeListHead(); rec != nullptr; rec = rec->next) {
    if (const int fd = fileno(rec->stream); fd > STDERR_FILENO) {
      close(fd);
    }
  }
  if (mode.as_owner && !NLIBCProcResetCredentials(path, true)) {
    _exit(127);
  }
  // execv does not change the strings; its prototype predates const.
  execv(path, const_cast<char* const*>(argv));
  _exit(127);
}

}  // namespace

FILE* NLIBCProcPopenv(const char* path, const char* mode_text, const char* const* argv) {
  PopenMode mode;
  if (path == nullptr || mode_text == nullptr || argv == nullptr || !ParseMode(mode_text, mode)) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return nullptr;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    NLIBC_ERR_SET(NLIBC_ERR_SYSCALL);
    return nullptr;
  }
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  UniqueFd& caller_end = mode.read ? read_end : write_end;
  UniqueFd& child_end = mode.read ? write_end : read_end;

  std::unique_ptr<PipeRecord, FreeDeleter> record(
      static_cast<PipeRecord*>(std::calloc(1, sizeof(PipeRecord))));
  if (record == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
    return nullptr;
  }
  // The stream exists before the child does, so no failure after the fork can leave an
  // unwaited child behind. Close-on-exec stays on the caller's end until the child is
  // forked; the child closes its copy at exec.
  record->stream = fdopen(caller_end.get(), mode.read ? "r" : "w");
  if (record->stream == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_OPEN);
    return nullptr;
  }
  const int stream_fd = caller_end.release();  // now owned by the stream

  pid_t pid;
  {
    const oxn::proc::PipeListGuard guard;
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
      oxn::proc::DieWithParent(parent);
      RunChild(path, argv, mode, child_end.get());
    }
    record->pid = pid;
  }
  child_end.reset();
  if (pid < 0) {
    NLIBC_ERR_SET(NLIBC_ERR_FORK);
    std::fclose(record->stream);
    return nullptr;
  }
  if (!mode.keep_cloexec) {
    ClearCloexec(stream_fd);
  }
  FILE* stream = record->stream;
  {
    const oxn::proc::PipeListGuard guard;
    record->next = oxn::proc::PipeListHead();
    oxn::proc::PipeListHead() = record.release();
  }
  return stream;
}
