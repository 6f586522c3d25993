// Trust in files found in world-writable directories such as /tmp (markers, caches, scratch
// files) and in the directory that holds the programs an update runs.
#pragma once

namespace oxn {

// True when path itself (a symbolic link is not followed) is a regular file owned by root with
// no other name (a hard link to one of root's files is not root's marker). Any local user can create files in /tmp, but only root can create one that root owns, and
// the sticky bit of /tmp keeps other users from replacing it afterwards.
[[nodiscard]] bool IsRootOwnedRegularFile(const char* path);

// What stands at a fixed path in a sticky, world-writable directory.
enum class Planted {
  kNothing,   // nothing at the path
  kRootFile,  // root's own regular file with no other name
  kForeign,   // anything else: another user's file, a link, a directory, a FIFO, a hard link
  kUnknown,   // the path's status could not be read (errno tells why)
};
[[nodiscard]] Planted InspectFixedPath(const char* path);

// Removes whatever stands at path, a directory with everything in it; symbolic links are
// removed, never followed, and nothing outside the tree is touched. True when the path is
// free afterwards (also when nothing was there); false with errno otherwise.
[[nodiscard]] bool RemovePlanted(const char* path);

// Whether a program in a directory may be run as root: the directory must be root's, not
// writable by group or others, and the program root's own regular file (not a link).
enum class ProgramTrust {
  kTrusted,
  kMissing,            // no program of that name
  kForeignDirectory,   // the directory is not root's, or group or others may write to it
  kForeignProgram,     // the program is not root's regular file
  kTooLong,            // "<dir>/<name>" does not fit a path
};
[[nodiscard]] ProgramTrust CheckRootProgram(const char* dir, const char* name);
// A short English text for a result, for log lines.
[[nodiscard]] const char* ProgramTrustText(ProgramTrust trust);

}  // namespace oxn
