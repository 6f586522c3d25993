// NIMBFSMkdirP: creates a directory together with its missing parents.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/core/error/error.h"
#include "lib/storage/fs/fs.h"

namespace {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// Clears the process file-creation mask for its lifetime when asked to, so that new
// directories get exactly the requested mode.
class UmaskGuard {
 public:
  explicit UmaskGuard(bool clear) : clear_(clear), old_(clear ? ::umask(0) : 0) {}
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;
  ~UmaskGuard() {
    if (clear_) ::umask(old_);
  }

 private:
  bool clear_;
  mode_t old_;
};

struct Owner {
  bool set;  // false: created directories keep the owner the kernel gives them
  uid_t uid;
  gid_t gid;
};

enum class Kind { kMissing, kDirectory, kOther };

// What stands at path. A symbolic link to a directory counts as a directory; a dangling link or
// one to anything else is a non-directory in the way.
Kind Inspect(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return Kind::kMissing;
  if (S_ISDIR(st.st_mode)) return Kind::kDirectory;
  if (S_ISLNK(st.st_mode) && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return Kind::kDirectory;
  return Kind::kOther;
}

// Makes sure the directory prefix exists. 0, or -1 with errno set and the failure recorded.
int EnsureDirectory(const char* prefix, bool last, bool replaceNonDir, mode_t mode, const Owner& owner) {
  switch (Inspect(prefix)) {
    case Kind::kDirectory:
      return 0;
    case Kind::kOther:
      if (!replaceNonDir) {
        errno = last ? EEXIST : ENOTDIR;
        NLIBC_ERR_SET(last ? NIMB_FS_ERR_NOT_DIR_LAST : NIMB_FS_ERR_NOT_DIR_PARENT);
        return -1;
      }
      // Gone in the meantime is as good as removed.
      if (::unlink(prefix) != 0 && errno != ENOENT) {
        NLIBC_ERR_SET(NIMB_FS_ERR_MKDIR);
        return -1;
      }
      break;
    case Kind::kMissing:
      break;
  }
  if (::mkdir(prefix, mode) != 0) {
    // Someone else may have created it since we looked.
    if (errno == EEXIST && Inspect(prefix) == Kind::kDirectory) return 0;
    NLIBC_ERR_SET(NIMB_FS_ERR_MKDIR);
    return -1;
  }
  if (owner.set) {
    // Best effort. lchown: should the new entry have been swapped for a symbolic link
    // meanwhile, the link's target is left alone.
    [[maybe_unused]] const int ignored = ::lchown(prefix, owner.uid, owner.gid);
  }
  return 0;
}

}  // namespace

int NIMBFSMkdirP(const char* path, const char** failPos, int replaceNonDir, int uid, int gid, int mode) {
  if (path == nullptr || *path == '\0') {
    OXN_LOG("Invaild Argument (%s)=[%d]\n", path == nullptr ? "((void *)0) != szPath" : "0 != *szPath", 0);
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    errno = EINVAL;
    return -1;
  }
  // Each prefix is cut out of a private copy in place.
  const std::unique_ptr<char, FreeDeleter> copy(::strdup(path));
  if (!copy) {
    NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
    errno = ENOMEM;
    return -1;
  }
  const UmaskGuard mask(mode != -1);
  const mode_t dirMode = mode == -1 ? 0777 : static_cast<mode_t>(mode);
  const Owner owner{!(uid == -1 && gid == -1), uid == -1 ? ::geteuid() : static_cast<uid_t>(uid),
                    gid == -1 ? ::getegid() : static_cast<gid_t>(gid)};

  char* buf = copy.get();
  const size_t len = std::strlen(buf);
  size_t pos = 0;
  while (pos < len && buf[pos] == '/') ++pos;  // the root is not a component
  size_t lastEnd = 0;
  while (pos < len) {
    size_t end = pos;
    while (end < len && buf[end] != '/') ++end;
    size_t next = end;
    while (next < len && buf[next] == '/') ++next;  // repeated and trailing slashes
    const char saved = buf[end];
    buf[end] = '\0';
    const int rc = EnsureDirectory(buf, next == len, replaceNonDir != 0, dirMode, owner);
    buf[end] = saved;
    if (rc != 0) {
      if (failPos != nullptr) *failPos = path + end;
      return -1;
    }
    lastEnd = end;
    pos = next;
  }
  if (failPos != nullptr) *failPos = path + lastEnd;
  return 0;
}
