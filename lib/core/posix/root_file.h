// Trust in files found in world-writable directories such as /tmp (markers, caches).
#pragma once

namespace oxn {

// True when path itself (a symbolic link is not followed) is a regular file owned by root.
// Any local user can create files in /tmp, but only root can create one that root owns, and
// the sticky bit of /tmp keeps other users from replacing it afterwards.
[[nodiscard]] bool IsRootOwnedRegularFile(const char* path);

}  // namespace oxn
