// NLIBCFileEnumDir: lists the directories and regular files of a directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "lib/core/error/error.h"
#include "lib/core/posix/fd.h"
#include "lib/core/keyvalue/keyvalue.h"

int NLIBCFileEnumDir(const char* dir, const char* pattern, NLIBCSzList** list, int flags) {
  // *list must already be allocated; names are appended after whatever it holds.
  if (dir == nullptr || list == nullptr || *list == nullptr || flags < 0) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  oxn::UniqueDir handle(::opendir(dir));
  if (!handle) {
    NLIBC_ERR_SET(NLIBC_ERR_OPEN);
    return -1;
  }
  // With neither kind requested, both are listed, so flags 0 lists directories and regular files.
  if ((flags & (NLIBC_ENUM_DIR | NLIBC_ENUM_FILE)) == 0) flags |= NLIBC_ENUM_DIR | NLIBC_ENUM_FILE;
  const int dir_fd = ::dirfd(handle.get());
  while (const dirent* entry = ::readdir(handle.get())) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st;
    if (::fstatat(dir_fd, name, &st, 0) != 0) continue;  // links followed; unreadable: skipped
    const bool keep = (S_ISDIR(st.st_mode) && (flags & NLIBC_ENUM_DIR) != 0) ||
                      (S_ISREG(st.st_mode) && (flags & NLIBC_ENUM_FILE) != 0);
    if (!keep) continue;
    // flags also goes to the matcher, so its other bits steer the name match.
    if (pattern != nullptr && NLIBCFileLineMatch(name, pattern, flags) == 0) continue;
    // On an append failure the names added so far stay in the list.
    if (NLIBCSzListAppend(list, name) < 0) return -1;
  }
  // The count includes items the list held before the call.
  return (*list)->count;
}
