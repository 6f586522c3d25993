// Safe opening and replacing of caller-named files: regular files only, opened without
// blocking, links followed only under the protected-symlinks rule; temporary files beside the
// target, put in place by rename (replacing) or without replacing; directory sync.
#include "lib/core/keyvalue/safe_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace oxn {
namespace {

// Tries of the open when the entry at the path changes under it, and of unique names.
constexpr int kOpenTries = 8;
constexpr int kNameTries = 64;

// The directory part of path ("." when it has none, "/" for "/name") and the last component.
[[nodiscard]] bool SplitPath(std::string_view path, kv::ByteBuf* dir, std::string_view* name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    *name = path;
    return dir->Append(".");
  }
  *name = path.substr(slash + 1);
  return dir->Append(slash == 0 ? std::string_view("/") : path.substr(0, slash));
}

// May a process with the effective user id follow the link with status `link` in the directory
// with status `dir`? The rule of the kernel's fs.protected_symlinks = 1.
[[nodiscard]] bool LinkMayBeFollowed(const struct stat& dir, const struct stat& link) {
  const bool shared_dir = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
  return !shared_dir || link.st_uid == dir.st_uid || link.st_uid == ::geteuid();
}

[[nodiscard]] OpenStatus Finish(UniqueFd opened, UniqueFd* fd, struct stat* st) {
  if (::fstat(opened.get(), st) != 0) return OpenStatus::kStatFailed;
  if (!S_ISREG(st->st_mode)) {
    errno = S_ISDIR(st->st_mode) ? EISDIR : EINVAL;
    return OpenStatus::kRefused;
  }
  *fd = std::move(opened);
  return OpenStatus::kOk;
}

[[nodiscard]] OpenStatus FromOpenErrno() {
  return errno == ENOENT ? OpenStatus::kMissing : OpenStatus::kFailed;
}

// A name suffix of six letters and digits, different from call to call.
void UniqueSuffix(char out[7]) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static thread_local std::uint64_t counter = 0;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
                    (static_cast<std::uint64_t>(::getpid()) << 40) ^ (++counter * 0x9E3779B97F4A7C15ull);
  // splitmix64 finaliser
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  for (int i = 0; i < 6; ++i) {
    out[i] = kChars[x % 62];
    x /= 62;
  }
  out[6] = '\0';
}

}  // namespace

OpenStatus OpenRegularFile(const char* path, int flags, LinkPolicy links, UniqueFd* fd, struct stat* st) {
  flags |= O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd opened(::open(path, flags | O_NOFOLLOW));
  if (opened) return Finish(std::move(opened), fd, st);
  if (errno != ELOOP || links == LinkPolicy::kNever) {
    if (errno == ELOOP) {
      errno = EACCES;
      return OpenStatus::kRefused;
    }
    return FromOpenErrno();
  }

  // The last component is a symbolic link. Judge it by its owner and its directory, then open
  // it relative to that same directory. A link that may be followed belongs to the caller or
  // to the directory's owner, so in a sticky directory no one else can swap it before the open;
  // anything else found there (the entry changed after the first open) starts over.
  kv::ByteBuf dir_path;
  std::string_view name;
  if (!SplitPath(path, &dir_path, &name)) {
    errno = ENOMEM;
    return OpenStatus::kFailed;
  }
  kv::ByteBuf name_buf;
  if (!name_buf.Append(name)) {
    errno = ENOMEM;
    return OpenStatus::kFailed;
  }
  const UniqueFd dir(::open(dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return FromOpenErrno();
  struct stat dir_st;
  if (::fstat(dir.get(), &dir_st) != 0) return OpenStatus::kFailed;
  for (int attempt = 0; attempt < kOpenTries; ++attempt) {
    UniqueFd again(::openat(dir.get(), name_buf.c_str(), flags | O_NOFOLLOW));
    if (again) return Finish(std::move(again), fd, st);
    if (errno != ELOOP) return FromOpenErrno();
    struct stat link_st;
    if (::fstatat(dir.get(), name_buf.c_str(), &link_st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return OpenStatus::kFailed;
    }
    if (!S_ISLNK(link_st.st_mode)) continue;
    if (!LinkMayBeFollowed(dir_st, link_st)) {
      errno = EACCES;
      return OpenStatus::kRefused;
    }
    UniqueFd followed(::openat(dir.get(), name_buf.c_str(), flags));
    if (!followed) return FromOpenErrno();
    return Finish(std::move(followed), fd, st);
  }
  errno = ELOOP;
  return OpenStatus::kFailed;
}

UniqueFd OpenForReading(const char* path) {
  UniqueFd fd;
  struct stat st;
  (void)OpenRegularFile(path, O_RDONLY, LinkPolicy::kProtected, &fd, &st);
  return fd;
}

TempFileBeside::~TempFileBeside() {
  if (created_) {
    const int saved = errno;
    ::unlink(name_.c_str());
    errno = saved;
  }
}

bool TempFileBeside::Create(std::string_view path, mode_t mode, UniqueFd* fd) {
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    char suffix[7];
    UniqueSuffix(suffix);
    name_.Clear();
    if (!name_.Append(path) || !name_.Append(".") || !name_.Append(suffix)) {
      errno = ENOMEM;
      return false;
    }
    const int opened = ::open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (opened >= 0) {
      fd->reset(opened);
      created_ = true;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool TempFileBeside::RenameOver(const char* target) {
  if (::rename(name_.c_str(), target) != 0) return false;
  created_ = false;
  return true;
}

bool TempFileBeside::PlaceNew(const char* target) {
  if (::renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, target, RENAME_NOREPLACE) == 0) {
    created_ = false;
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  // No such rename on this filesystem: a hard link never replaces either. The temporary name
  // goes away with this owner.
  return ::link(name_.c_str(), target) == 0;
}

bool SyncParentDirectory(const char* path) {
  kv::ByteBuf dir_path;
  std::string_view name;
  if (!SplitPath(path, &dir_path, &name)) {
    errno = ENOMEM;
    return false;
  }
  const UniqueFd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir && ::fsync(dir.get()) == 0;
}

}  // namespace oxn
