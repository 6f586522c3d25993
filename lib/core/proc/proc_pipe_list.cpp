// The process-wide list of open pipes and closing a pipe with the wait for its child.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>

#include "lib/core/error/error.h"
#include "lib/core/proc/proc.h"
#include "lib/core/proc/proc_internal.h"

namespace {

constexpr int kSpinTries = 65536;

std::atomic_flag g_list_lock = ATOMIC_FLAG_INIT;
oxn::proc::PipeRecord* g_list_head = nullptr;

// A child may be forked while another thread (or the forking call itself) holds the lock.
void ReleaseInChild() { g_list_lock.clear(std::memory_order_release); }

bool RegisterForkHandler() {
  if (const int rc = pthread_atfork(nullptr, nullptr, ReleaseInChild); rc != 0) {
    errno = rc;
    OXN_LOG("Failed to register fork handler (%m)");
    return false;
  }
  return true;
}

[[maybe_unused]] const bool g_fork_handler_registered = RegisterForkHandler();

}  // namespace

namespace oxn::proc {

PipeRecord*& PipeListHead() { return g_list_head; }

PipeListGuard::PipeListGuard() {
  for (;;) {
    for (int i = 0; i < kSpinTries; ++i) {
      if (!g_list_lock.test_and_set(std::memory_order_acquire)) {
        return;
      }
    }
    sched_yield();
  }
}

PipeListGuard::~PipeListGuard() { g_list_lock.clear(std::memory_order_release); }

}  // namespace oxn::proc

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
