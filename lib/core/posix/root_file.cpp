// Trust in files found in world-writable directories: a regular, root-owned file, not a link;
// removal of what others plant there; the ownership check of programs run from a directory.
#include "lib/core/posix/root_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/core/posix/fd.h"

namespace oxn {

namespace {

constexpr int kMaxTreeDepth = 256;

// Removes name in the directory parent: a file or link at once, a directory after its entries.
// Every step works on descriptors opened without following links, so a link swapped in by
// another user during the removal only loses itself.
bool RemoveAt(int parent, const char* name, int depth) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  if (depth > kMaxTreeDepth) {
    errno = ELOOP;
    return false;
  }
  UniqueFd dir_fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) return errno == ENOENT;
  const int walk_fd = ::dup(dir_fd.get());
  if (walk_fd < 0) return false;
  UniqueDir dir(::fdopendir(walk_fd));
  if (!dir) {
    ::close(walk_fd);
    return false;
  }
  bool ok = true;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    ok = RemoveAt(dir_fd.get(), entry->d_name, depth + 1) && ok;
  }
  if (!ok) return false;
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

bool IsRootOwnedRegularFile(const char* path) {
  struct stat st {};
  return path != nullptr && ::lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1;
}

Planted InspectFixedPath(const char* path) {
  struct stat st {};
  if (path == nullptr) {
    errno = EINVAL;
    return Planted::kUnknown;
  }
  if (::lstat(path, &st) != 0) return errno == ENOENT ? Planted::kNothing : Planted::kUnknown;
  return S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1 ? Planted::kRootFile : Planted::kForeign;
}

bool RemovePlanted(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    errno = EINVAL;
    return false;
  }
  const std::string whole(path);
  const size_t slash = whole.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
  const std::string name = slash == std::string::npos ? whole : whole.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    errno = EINVAL;
    return false;
  }
  const UniqueFd parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return false;
  return RemoveAt(parent.get(), name.c_str(), 0);
}

ProgramTrust CheckRootProgram(const char* dir, const char* name) {
  if (dir == nullptr || name == nullptr) return ProgramTrust::kMissing;
  std::string path(dir);
  path.append("/").append(name);
  if (path.size() >= PATH_MAX) return ProgramTrust::kTooLong;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return ProgramTrust::kMissing;
  struct stat dir_st {};
  if (::stat(dir, &dir_st) != 0 || !S_ISDIR(dir_st.st_mode) || dir_st.st_uid != 0 ||
      (dir_st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return ProgramTrust::kForeignDirectory;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != 0) return ProgramTrust::kForeignProgram;
  return ProgramTrust::kTrusted;
}

const char* ProgramTrustText(ProgramTrust trust) {
  switch (trust) {
    case ProgramTrust::kTrusted:
      return "trusted";
    case ProgramTrust::kMissing:
      return "missing";
    case ProgramTrust::kForeignDirectory:
      return "its directory is not root's or is writable by others";
    case ProgramTrust::kForeignProgram:
      return "it is not root's own regular file";
    case ProgramTrust::kTooLong:
      return "path too long";
  }
  return "unknown";
}

}  // namespace oxn
