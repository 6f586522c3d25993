// The private environment of the fuzz targets (see fuzz_support.h).
#include "tests/fuzz/fuzz_support.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace oxn::fuzz {

namespace {

// Setup failures exit with status 2 after printing the step and errno text, unlike property
// violations, which abort.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "fuzz setup: %s: %s (the targets need root for a private /tmp)\n", what,
               std::strerror(errno));
  std::exit(2);
}

// Binds /dev/null over path when path exists, so writes to it go nowhere.
void Silence(const char* path) {
  struct stat st {};
  // A missing path is left alone; lstat checks the path itself, so a dangling symlink still gets
  // the bind.
  if (::lstat(path, &st) != 0) return;
  if (::mount("/dev/null", path, nullptr, MS_BIND, nullptr) != 0) Die(path);
}

}  // namespace

void WriteFile(const std::string& path, std::string_view data) {
  // O_NOFOLLOW refuses a final symlink component, and O_TRUNC drops old content so each input
  // replaces the last.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) Die(path.c_str());
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Partial writes continue from done, EINTR retries, and a zero-byte write counts as failure so
    // the loop cannot spin.
    if (n <= 0) Die(path.c_str());
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) Die(path.c_str());
}

void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
  // Flushing before abort keeps the message when the process dies.
  std::fflush(stderr);
  std::abort();
}

}  // namespace oxn::fuzz

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  static bool done = false;
  if (done) return 0;
  done = true;
  if (::unshare(CLONE_NEWNS) != 0) oxn::fuzz::Die("unshare");
  // Making / recursively private stops the tmpfs mounts below from propagating back to the host
  // namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) oxn::fuzz::Die("private /");
  if (::mount("fuzz", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=64m") != 0) oxn::fuzz::Die("/tmp");
  if (::mount("fuzz", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=16m") != 0) oxn::fuzz::Die("/run");
  oxn::fuzz::Silence("/dev/log");
  oxn::fuzz::Silence("/dev/console");
  // mkdir must follow the /tmp mount so the scratch directory lives on the fresh tmpfs.
  if (::mkdir(oxn::fuzz::kScratch, 0700) != 0) oxn::fuzz::Die(oxn::fuzz::kScratch);
  return 0;
}
