// Small system helpers of the appliance sandbox: descriptor owner, error texts, whole-file and
// whole-pipe I/O, and path operations confined to a root directory (openat2 RESOLVE_IN_ROOT),
// so that nothing the sandbox reads or writes can resolve to a file of the host.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

namespace sim::detail {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { Reset(); }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// "what: <strerror(errno)>".
[[nodiscard]] std::string ErrnoText(std::string_view what);

[[nodiscard]] bool WriteAll(int fd, std::string_view data);
// Reads until end of file; false on a read error.
[[nodiscard]] bool ReadAll(int fd, std::string* out);

// Opens path (absolute or relative, ".." and symbolic links included) resolved inside the
// directory root_fd as if it were "/". Returns the descriptor or -1 with errno set.
[[nodiscard]] int OpenInRoot(int root_fd, std::string_view path, int flags, mode_t mode = 0);
// mkdir -p inside root_fd.
[[nodiscard]] bool MkdirsInRoot(int root_fd, std::string_view dir, mode_t mode, std::string* error);
// Creates or replaces the content of a file inside root_fd (parent directories created).
[[nodiscard]] bool WriteFileInRoot(int root_fd, std::string_view path, std::string_view content,
                                   mode_t mode, std::string* error);
[[nodiscard]] bool ReadFileInRoot(int root_fd, std::string_view path, std::string* content);
// Removes a file or a whole directory tree inside root_fd; symbolic links are removed, never
// followed. False when nothing was there or it could not be removed.
[[nodiscard]] bool RemoveInRoot(int root_fd, std::string_view path);
// Removes every entry of the open directory dir_fd, recursively.
[[nodiscard]] bool EmptyDirectory(int dir_fd);

// Copies the whole content of in_fd (from offset 0) into out_fd.
[[nodiscard]] bool CopyFd(int in_fd, int out_fd);

// Splits "/a/b/c" into parent "/a/b" and name "c" (parent "/" for "/c").
std::pair<std::string, std::string> SplitPath(std::string_view path);

}  // namespace sim::detail
