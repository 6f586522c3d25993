// NLIBCProcFgets: line read that is retried when a signal interrupts it.
#include <cerrno>
#include <cstdio>

#include "lib/core/error/error.h"
#include "lib/core/proc/proc.h"

namespace {
constexpr int kAttempts = 3;
}  // namespace

char* NLIBCProcFgets(char* buf, int size, FILE* stream) {
  if (buf == nullptr || size <= 0 || stream == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return nullptr;
  }
  const int saved_errno = errno;
  char* line = nullptr;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Zeroed so that an EINTR left by an earlier call cannot cause a retry; a null result with any
    // other errno, end of input included, ends the loop at once.
    errno = 0;
    line = std::fgets(buf, size, stream);
    if (line != nullptr || errno != EINTR) {
      break;
    }
  }
  errno = saved_errno;
  return line;
}
