// Opening and replacing files whose paths come from callers, for the key-value family and the
// progress file: files under /tmp may be FIFOs, devices or symbolic links planted by any local
// user, and a rewrite must leave either the old or the new file, never a half-written one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string_view>

#include "lib/core/keyvalue/keyvalue_internal.h"
#include "lib/core/posix/fd.h"

namespace oxn {

// What to do with a symbolic link in the last component of a path.
enum class LinkPolicy {
  // Follow it where the kernel's protected-symlinks rule would: not in a sticky, world-writable
  // directory when the link's owner is neither the directory's owner nor the caller.
  kProtected,
  kNever,  // never follow it
};

enum class OpenStatus {
  kOk,
  kMissing,     // nothing at the path (or a link that points nowhere)
  kRefused,     // not a regular file, or a link that may not be followed
  kFailed,      // the open failed otherwise (errno tells why)
  kStatFailed,  // opened, but its status could not be read
};

// Opens an existing regular file with flags (O_RDONLY or O_RDWR). The open never blocks: a FIFO
// or a device is opened without waiting for a peer and then refused. On kOk *fd holds the
// descriptor and *st its status.
[[nodiscard]] OpenStatus OpenRegularFile(const char* path, int flags, LinkPolicy links, UniqueFd* fd,
                                         struct stat* st);

// The readers' open: OpenRegularFile read-only under the protected-symlinks rule. An invalid
// descriptor when the path names no readable regular file.
[[nodiscard]] UniqueFd OpenForReading(const char* path);

// A temporary file "<path>.XXXXXX" beside path: created exclusively (never through a link) with
// mode (less the umask), removed again when the owner goes away unless it was put in place.
class TempFileBeside {
 public:
  TempFileBeside() = default;
  TempFileBeside(const TempFileBeside&) = delete;
  TempFileBeside& operator=(const TempFileBeside&) = delete;
  ~TempFileBeside();

  // False with errno on failure.
  [[nodiscard]] bool Create(std::string_view path, mode_t mode, UniqueFd* fd);
  [[nodiscard]] const char* name() const { return name_.c_str(); }
  // Renames the file over target (replacing whatever is there). False with errno on failure.
  [[nodiscard]] bool RenameOver(const char* target);
  // Puts the file in place at target only if nothing is there (a rename that does not replace,
  // or a hard link where the filesystem has no such rename). False with errno on failure;
  // EEXIST when something appeared at target.
  [[nodiscard]] bool PlaceNew(const char* target);

 private:
  kv::ByteBuf name_;
  bool created_ = false;
};

// Syncs the directory that holds path, so that a rename or link in it survives a power cut.
// False with errno on failure.
[[nodiscard]] bool SyncParentDirectory(const char* path);

}  // namespace oxn
