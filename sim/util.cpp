// Descriptor owner, error texts, pipe/file I/O and root-confined path operations of the sandbox.
#include "sim/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim::detail {

void Fd::Reset(int fd) {
  // Negative values mean no descriptor; the one held before is closed before the new one is taken.
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

std::string ErrnoText(std::string_view what) {
  // Saved and restored so a caller can still test errno after building the message.
  const int saved = errno;
  std::string text(what);
  text += ": ";
  text += std::strerror(saved);
  errno = saved;
  return text;
}

// Retries after EINTR and continues after short writes.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Appends to *out without clearing it; returns true only at end of file.
bool ReadAll(int fd, std::string* out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

int OpenInRoot(int root_fd, std::string_view path, int flags, mode_t mode) {
  // An empty path opens the root itself.
  const std::string p(path.empty() ? std::string_view("/") : path);
  open_how how{};
  how.flags = static_cast<__u64>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  // RESOLVE_IN_ROOT resolves absolute paths, ".." and symbolic links as if root_fd were "/", so
  // lookups stay inside that tree; /proc-style magic links are refused.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = syscall(SYS_openat2, root_fd, p.c_str(), &how, sizeof how);
    // Any other error returns -1 with errno set.
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
    // EAGAIN: a concurrent rename raced with the lookup; retry.
  }
}

// "/a/b/" gives {"/a", "b"}, "/a" gives {"/", "a"}, "a" gives {".", "a"}, and "/" gives {"/", ""}.
std::pair<std::string, std::string> SplitPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  std::string parent(path.substr(0, slash));
  if (parent.empty()) parent = "/";
  return {parent, std::string(path.substr(slash + 1))};
}

bool MkdirsInRoot(int root_fd, std::string_view dir, mode_t mode, std::string* error) {
  std::string prefix;
  size_t pos = 0;
  while (pos < dir.size()) {
    const size_t next = dir.find('/', pos);
    const std::string_view part = dir.substr(pos, next == std::string_view::npos ? dir.npos : next - pos);
    pos = next == std::string_view::npos ? dir.size() : next + 1;
    // Empty parts from a leading "/" or "//", and "." parts, add nothing to the prefix.
    if (part.empty() || part == ".") continue;
    const std::string parent = prefix.empty() ? "/" : prefix;
    prefix += '/';
    prefix += part;
    // Each parent is reopened through OpenInRoot, so a component that is a symbolic link is still
    // resolved inside the root.
    Fd parent_fd(OpenInRoot(root_fd, parent, O_PATH | O_DIRECTORY));
    if (!parent_fd.valid()) {
      *error = ErrnoText("open directory " + parent);
      return false;
    }
    const std::string name(part);
    // EEXIST is tolerated. If the existing entry is a file, the final check below catches it.
    if (mkdirat(parent_fd.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      *error = ErrnoText("mkdir " + prefix);
      return false;
    }
  }
  Fd check(OpenInRoot(root_fd, dir, O_PATH | O_DIRECTORY));
  if (!check.valid()) {
    *error = ErrnoText("directory " + std::string(dir));
    return false;
  }
  return true;
}

bool WriteFileInRoot(int root_fd, std::string_view path, std::string_view content, mode_t mode,
                     std::string* error) {
  // Missing parent folders are created with mode 0755.
  if (!MkdirsInRoot(root_fd, SplitPath(path).first, 0755, error)) return false;
  Fd fd(OpenInRoot(root_fd, path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  if (!fd.valid()) {
    *error = ErrnoText("create " + std::string(path));
    return false;
  }
  // fchmod is needed because the open mode is reduced by the umask and is not applied to a file
  // that already exists.
  if (fchmod(fd.get(), mode) != 0 || !WriteAll(fd.get(), content)) {
    *error = ErrnoText("write " + std::string(path));
    return false;
  }
  return true;
}

bool ReadFileInRoot(int root_fd, std::string_view path, std::string* content) {
  Fd fd(OpenInRoot(root_fd, path, O_RDONLY));
  if (!fd.valid()) return false;
  content->clear();
  return ReadAll(fd.get(), content);
}

bool EmptyDirectory(int dir_fd) {
  // Works on a duplicate, because closedir closes the descriptor it was given, while dir_fd stays
  // the caller's.
  const int dup_fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return false;
  DIR* dir = fdopendir(dup_fd);
  if (dir == nullptr) {
    close(dup_fd);
    return false;
  }
  bool ok = true;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (unlinkat(dir_fd, name.c_str(), 0) == 0) continue;
    // EISDIR or EPERM from unlink is taken to mean a directory. Anything else marks a failure, and
    // the loop moves on to the next entry.
    if (errno != EISDIR && errno != EPERM) {
      ok = false;
      continue;
    }
    // O_NOFOLLOW keeps the recursion from entering a symbolically linked directory.
    Fd sub(openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid() || !EmptyDirectory(sub.get()) || unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) {
      ok = false;
    }
  }
  closedir(dir);
  return ok;
}

bool RemoveInRoot(int root_fd, std::string_view path) {
  const auto [parent, name] = SplitPath(path);
  // Refuses the root and "." or "..": "/" splits into {"/", ""} and returns false.
  if (name.empty() || name == "." || name == ".." || name == "/") return false;
  Fd parent_fd(OpenInRoot(root_fd, parent, O_PATH | O_DIRECTORY));
  if (!parent_fd.valid()) return false;
  if (unlinkat(parent_fd.get(), name.c_str(), 0) == 0) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  // A directory is emptied recursively and then removed.
  Fd dir(openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid() || !EmptyDirectory(dir.get())) return false;
  return unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR) == 0;
}

bool CopyFd(int in_fd, int out_fd) {
  struct stat st{};
  if (fstat(in_fd, &st) != 0) return false;
  off_t offset = 0;
  while (offset < st.st_size) {
    // sendfile advances its own offset variable, not in_fd's file position, and it copies only the
    // size seen by fstat.
    const ssize_t n = sendfile(out_fd, in_fd, &offset, static_cast<size_t>(st.st_size - offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
  }
  // True only if all st_size bytes were copied; a file that shrinks ends early and returns false.
  return offset == st.st_size;
}

}  // namespace sim::detail
