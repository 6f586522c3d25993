// NLIBCProcExeclQuiet: runs a program silently and detached from the caller's session,
// environment, working directory and lock files, and waits for it.
#include "lib/core/proc/proc.h"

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
