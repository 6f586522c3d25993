// Reading lines from and writing to a child pipe.
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "lib/core/error/error.h"
#include "lib/core/proc/proc.h"

namespace {
// Both retry a call interrupted by a signal this many times.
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
    errno = 0;
    line = std::fgets(buf, size, stream);
    if (line != nullptr || errno != EINTR) {
      break;
    }
  }
  errno = saved_errno;
  return line;
}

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
