// Part of the preloaded shim: every write a program makes to "/tmp/update.progress" is also
// appended, one record per line, to the sandbox's progress log. The progress file itself only
// keeps the last record; the log lets tests and the demo see the whole sequence, as a user
// interface polling the file quickly enough would. A record that reaches the file by a rename
// or a link (the first record of a run) is read back from the file and recorded too.
#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/internal.h"

namespace {

bool IsProgressFile(int fd) {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = readlink(link, target, sizeof(target) - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return std::strcmp(target, sim::kProgressFile) == 0;
}

void Record(const void* buf, size_t len) {
  const int log = static_cast<int>(
      syscall(SYS_openat, AT_FDCWD, sim::kProgressLog, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (log < 0) return;
  syscall(SYS_write, log, buf, len);
  syscall(SYS_write, log, "\n", 1);
  close(log);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* buf, size_t count) {
  const ssize_t n = syscall(SYS_write, fd, buf, count);
  if (n > 0 && IsProgressFile(fd)) {
    const int saved = errno;
    Record(buf, static_cast<size_t>(n));
    errno = saved;
  }
  return n;
}

namespace {

// After a successful rename or link onto the progress file: record what it now holds.
void RecordPlaced(int newdirfd, const char* newpath) {
  if (newdirfd != AT_FDCWD || newpath == nullptr || std::strcmp(newpath, sim::kProgressFile) != 0) return;
  const int saved = errno;
  const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, sim::kProgressFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd >= 0) {
    char buf[256];
    const ssize_t n = syscall(SYS_read, fd, buf, sizeof buf);
    if (n > 0) Record(buf, static_cast<size_t>(n));
    close(fd);
  }
  errno = saved;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int renameat2(int olddirfd, const char* oldpath, int newdirfd,
                                                                const char* newpath, unsigned int flags) {
  const long r = syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, flags);
  if (r == 0) RecordPlaced(newdirfd, newpath);
  return static_cast<int>(r);
}

extern "C" __attribute__((visibility("default"))) int link(const char* oldpath, const char* newpath) {
  const long r = syscall(SYS_linkat, AT_FDCWD, oldpath, AT_FDCWD, newpath, 0);
  if (r == 0) RecordPlaced(AT_FDCWD, newpath);
  return static_cast<int>(r);
}
