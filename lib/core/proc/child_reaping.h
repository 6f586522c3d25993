// Suspending automatic child reaping while a caller waits for its own child: shared by the
// run-and-wait operation and every other caller that forks and then waits for the status.
#pragma once

#include <signal.h>

namespace oxn {

// While it lives, children are not reaped automatically, so that their status can be
// waited for: a SIGCHLD action with SA_NOCLDWAIT loses the flag and an ignored SIGCHLD
// (which reaps as well) gets the default action. The previous action is restored at the end.
class ChildReapingSuspended {
 public:
  ChildReapingSuspended() {
    if (sigaction(SIGCHLD, nullptr, &saved_) != 0) {
      return;
    }
    const bool ignored = saved_.sa_handler == SIG_IGN && (saved_.sa_flags & SA_SIGINFO) == 0;
    if (!ignored && (saved_.sa_flags & SA_NOCLDWAIT) == 0) {
      return;
    }
    struct sigaction waitable = saved_;
    waitable.sa_flags &= ~SA_NOCLDWAIT;
    if (ignored) {
      waitable.sa_handler = SIG_DFL;
    }
    changed_ = sigaction(SIGCHLD, &waitable, nullptr) == 0;
  }
  ~ChildReapingSuspended() {
    if (changed_) {
      sigaction(SIGCHLD, &saved_, nullptr);
    }
  }
  ChildReapingSuspended(const ChildReapingSuspended&) = delete;
  ChildReapingSuspended& operator=(const ChildReapingSuspended&) = delete;

 private:
  struct sigaction saved_ = {};
  bool changed_ = false;
};

}  // namespace oxn
