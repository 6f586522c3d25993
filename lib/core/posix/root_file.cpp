// Trust in files found in world-writable directories: a regular, root-owned file, not a link.
#include "lib/core/posix/root_file.h"

#include <sys/stat.h>

namespace oxn {

bool IsRootOwnedRegularFile(const char* path) {
  struct stat st {};
  return path != nullptr && ::lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0;
}

}  // namespace oxn
