// NIMBFSPathEnum: the mount points of the mount table, filtered by prefix and access.
#include <mntent.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "lib/core/error/error.h"
#include "lib/storage/fs/fs.h"
#include "lib/storage/fs/fs_internal.h"

namespace {

struct MountTableCloser {
  void operator()(FILE* fp) const { endmntent(fp); }
};

// Whether the entry passes the filter. The access is judged by the first two characters of the
// option text only.
bool Wanted(const FS_PATH_FILTER* filter, const struct mntent& entry) {
  if (filter == nullptr) return true;
  if (filter->szPrefix != nullptr &&
      std::strncmp(entry.mnt_dir, filter->szPrefix, std::strlen(filter->szPrefix)) != 0) {
    return false;
  }
  if (filter->accessFlags == 0) return true;
  const char* opts = entry.mnt_opts;
  if ((filter->accessFlags & FS_ACCESS_FLAG_RO) != 0 && std::strncmp(opts, "ro", 2) == 0) return true;
  if ((filter->accessFlags & FS_ACCESS_FLAG_RW) != 0 && std::strncmp(opts, "rw", 2) == 0) return true;
  return false;
}

}  // namespace

int NIMBFSPathEnum(const FS_PATH_FILTER* filter, NLIBCSzList** list) {
  if (list == nullptr || *list == nullptr) {
    OXN_LOGP(LOG_DEBUG, "bad parameter");
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  const std::unique_ptr<FILE, MountTableCloser> table(setmntent("/proc/mounts", "r"));
  if (!table) {
    OXN_LOGP(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m");
    NLIBC_ERR_SET(NLIBC_ERR_OPEN);
    return -1;
  }
  return oxn::fs::PathEnumFrom(table.get(), filter, list);
}

int oxn::fs::PathEnumFrom(FILE* table, const FS_PATH_FILTER* filter, NLIBCSzList** list) {
  struct mntent entry {};
  char line[4096];
  while (getmntent_r(table, &entry, line, sizeof(line)) != nullptr) {
    if (std::strcmp(entry.mnt_type, "aufs") == 0 || !Wanted(filter, entry)) continue;
    // A list that cannot take one more mount point would hand back a silently incomplete
    // answer: that is a failure (the append has recorded 0x0200).
    if (NLIBCSzListAppend(list, entry.mnt_dir) < 0) return -1;
  }
  return 0;
}
