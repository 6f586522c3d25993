// The process-wide list of open pipes and its spin lock, released in forked children.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>

#include "lib/core/error/error.h"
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
