// NLIBCProcWrite: write that is retried when a signal interrupts it before any byte is written.
#include <unistd.h>

#include <cerrno>

#include "lib/core/error/error.h"
#include "lib/core/proc/proc.h"

namespace {
constexpr int kAttempts = 3;
}  // namespace

ssize_t NLIBCProcWrite(int fd, const char* buf, size_t len) {
  if (fd < 0 || buf == nullptr || len == 0) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  const int saved_errno = errno;
  ssize_t written = -1;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    errno = 0;
    written = write(fd, buf, len);
    if (written >= 0 || errno != EINTR) {
      break;
    }
  }
  errno = saved_errno;
  return written;
}
