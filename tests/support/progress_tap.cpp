// Preloaded into the updater by the driver tests: every write to "/tmp/update.progress" is also
// appended, one record per line, to "/.sim/progress.tap", so that a test sees the whole sequence
// of records and not only the last one left in the file.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);

bool IsProgressFile(int fd) {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = readlink(link, target, sizeof(target) - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return std::strcmp(target, "/tmp/update.progress") == 0;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  static WriteFn real = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
  const ssize_t n = real(fd, buf, count);
  if (n > 0 && IsProgressFile(fd)) {
    const int tap = open("/.sim/progress.tap", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (tap >= 0) {
      real(tap, buf, static_cast<size_t>(n));
      real(tap, "\n", 1);
      close(tap);
    }
  }
  return n;
}
