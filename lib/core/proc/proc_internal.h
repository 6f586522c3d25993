// Internals shared by the process modules: the process-wide list of open pipes with its spin
// lock, and the child-side helper of the fork operations.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>

#include <cstdio>

namespace oxn::proc {

// In a freshly forked child: the child is killed when parent (the process that forked it) ends,
// so that no helper outlives the run that started it, however that run ends. A child whose
// parent is already gone ends at once.
void DieWithParent(pid_t parent);

// waitpid for one child, retried while a signal interrupts it; the last call's result.
inline pid_t WaitChild(pid_t pid, int* status) {
  pid_t rc;
  do {
    rc = waitpid(pid, status, 0);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// One stream opened by NLIBCProcPopenv.
struct PipeRecord {
  FILE* stream;
  pid_t pid;
  PipeRecord* next;
};

// Head of the list of open pipes, newest first. Read or changed only under PipeListGuard
// (or in a freshly forked child, which is single-threaded).
PipeRecord*& PipeListHead();

// Holds the list's spin lock for its lifetime. The lock is released in every forked child.
class PipeListGuard {
 public:
  PipeListGuard();
  ~PipeListGuard();
  PipeListGuard(const PipeListGuard&) = delete;
  PipeListGuard& operator=(const PipeListGuard&) = delete;
};

// Points standard input, output and error at "/dev/null"; false if it cannot be opened.
bool RedirectStdioToDevNull();

}  // namespace oxn::proc
