// The high-availability library's small helpers: its log records, the bounded formatter, and
// the node's host name (saved host name files, else the system host name under the host lock).
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/core/error/error.h"
#include "lib/core/lock/lock.h"
#include "lib/core/posix/fd.h"
#include "lib/core/posix/root_file.h"
#include "lib/ha/ha.h"

namespace {

constexpr const char* kSavedHostname = "/tmp/.ha.hostname.original";
constexpr const char* kSavedHostnameKept = "/var/lib/ha/ha.hostname.original";
constexpr size_t kHostnameSize = 64;
constexpr uint32_t kHostLock = 0x100;
constexpr uint32_t kSharedNonBlocking = 0x5;
constexpr int kHostLockTimeout = 5;

// The first line of the first saved host name file that opens, without its line break.
// Empty when neither opens or the line is empty. The copy in /tmp counts only as root's own
// regular file: anyone can plant a name there, or a FIFO that would block the read.
void ReadSavedHostname(char* buf) {
  buf[0] = '\0';
  oxn::UniqueFile fp;
  if (oxn::IsRootOwnedRegularFile(kSavedHostname)) fp.reset(std::fopen(kSavedHostname, "re"));
  if (!fp) fp.reset(std::fopen(kSavedHostnameKept, "re"));
  if (!fp) return;
  if (std::fgets(buf, static_cast<int>(kHostnameSize), fp.get()) == nullptr) buf[0] = '\0';
  // The files end their line with a line break, which is no part of the name.
  buf[std::strcspn(buf, "\n")] = '\0';
}

}  // namespace

void HALog(int priority, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  if (oxn::LogSinkActive()) {
    oxn::LogWriteV(priority, format, ap);  // the process collects its lines itself
  } else {
    openlog(nullptr, LOG_PID | LOG_CONS, LOG_USER);
    vsyslog(priority, format, ap);
  }
  va_end(ap);
}

int HASnprintf(char* buf, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(buf, size, format, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= size) return -1;
  return n;
}

int HAHostnameGet(char* buf) {
  if (buf == nullptr) {
    HA_LOG_ERR("Bad parameter.");
    return -1;
  }
  ReadSavedHostname(buf);
  if (buf[0] != '\0') return 1;
  const int r = HANetHostnameGet(buf);
  if (r != 1) HA_LOG_ERR("Failed to get hostname.[0x%04X %s:%d]", OXN_ERRSTATE);
  return r;
}

int HANetHostnameGet(char* buf) {
  if (buf == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  if (NLIBCFileLock(kHostLock | kSharedNonBlocking, kHostLockTimeout) != 0) {
    NLIBC_ERR_SET(NLIBC_ERR_LOCK);
    return -1;
  }
  int result = -1;
  char name[kHostnameSize] = "";
  // gethostname fails (ENAMETOOLONG) for a name that does not fit with its terminator.
  if (gethostname(name, sizeof name) != 0 || std::memchr(name, '\0', sizeof name) == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_SYSCALL);
  } else {
    name[std::strcspn(name, ".")] = '\0';
    std::memcpy(buf, name, std::strlen(name) + 1);
    result = name[0] == '\0' ? 0 : 1;
  }
  (void)NLIBCFileUnlock(kHostLock);
  return result;
}
