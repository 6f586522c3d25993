// Filesystem information: what is mounted where, with sizes and the filesystem type.
#pragma once

#include <cstdint>

#include "lib/core/strings/szlist.h"

// Error codes of this module, besides 0x0200 (allocation) and 0x0D00 (bad argument).
enum : int {
  NIMB_FS_ERR_NOT_DIR_LAST = 0x0800,    // a non-directory stands where the last directory should be
  NIMB_FS_ERR_NOT_DIR_PARENT = 0xA100,  // a non-directory stands in the middle of the path
  NIMB_FS_ERR_MKDIR = 0x3C00,           // a directory could not be created
};

// One mounted filesystem.
struct FS_INFO {
  char szPath[256];    // the mount point as requested
  char szDevice[256];  // the mount source (device path for block filesystems)
  uint64_t availBytes;
  uint64_t totalBytes;
  int access;  // 1 read-write, 2 read-only
  int fsType;  // FS_TYPE_*
  uint64_t freeInodes;
  uint64_t totalInodes;
};

enum : int {
  FS_TYPE_VFAT = 0,
  FS_TYPE_EXT3 = 1,
  FS_TYPE_EXT4 = 2,
  FS_TYPE_BTRFS = 3,
  FS_TYPE_NTFS = 5,
  FS_TYPE_CIFS = 6,
  FS_TYPE_HFSPLUS = 7,
  FS_TYPE_ISO9660 = 8,
  FS_TYPE_UDF = 9,
  FS_TYPE_GLUSTERFS = 10,
  FS_TYPE_UBIFS = 11,
  FS_TYPE_GVFS = 12,
  FS_TYPE_AUFS_MAGIC = 13,
  FS_TYPE_NFS = 14,
  FS_TYPE_EXFAT = 18,
  FS_TYPE_EXT2 = 19,
  FS_TYPE_HBKPVFS = 20,
  FS_TYPE_DEDUP = 22,
};

// One pass over "/proc/mounts" for every path of the list: *out receives an array with one slot
// per path (null where the path is not a mount point or cannot be classified). Returns the
// number of paths found, or -1. The caller frees each record and the array (free()).
int FSInfoGetAll(const NLIBCSzList* paths, FS_INFO*** out);

// The filesystem mounted exactly at path: 1 found (*out set), 0 not found (*out null),
// -1 failure (*out untouched). Free the record with NIMBFSInfoFree.
[[nodiscard]] int NIMBFSInfoGet(const char* path, FS_INFO** out);

void NIMBFSInfoFree(FS_INFO* info);

// Filter of NIMBFSPathEnum.
struct FS_PATH_FILTER {
  const char* szPrefix;  // only mount points beginning with it; null lists every one
  int accessFlags;       // 0 every mount; FS_ACCESS_FLAG_RW and/or FS_ACCESS_FLAG_RO
};

enum : int {
  FS_ACCESS_FLAG_RW = 0x1,  // mounts whose option text begins with "rw"
  FS_ACCESS_FLAG_RO = 0x2,  // mounts whose option text begins with "ro"
};

// Bytes available to unprivileged users on the filesystem holding path; 0 on any failure.
[[nodiscard]] uint64_t NIMBFSGetFSAvailSize(const char* path);

// Appends the mount points of "/proc/mounts" (aufs excepted) that pass the filter (null: all)
// to *list, in table order, repeated ones as often as they occur. 0, or -1 on failure.
[[nodiscard]] int NIMBFSPathEnum(const FS_PATH_FILTER* filter, NLIBCSzList** list);

// Creates the directory path with its missing parents. A non-directory in the way fails the
// call (errno EEXIST with NIMB_FS_ERR_NOT_DIR_LAST for the last component, ENOTDIR with
// NIMB_FS_ERR_NOT_DIR_PARENT before it) unless replaceNonDir is set, which removes it first.
// Directories it creates get exactly mode (the umask is ignored) unless mode is -1 (0777 under
// the umask), and the owner uid:gid unless both are -1 (a single -1 means the effective id).
// failPos, when given, receives the position in path just after the failing component, or on
// success the end of the last component. 0, or -1 with errno set and the error state recorded.
[[nodiscard]] int NIMBFSMkdirP(const char* path, const char** failPos, int replaceNonDir, int uid,
                               int gid, int mode);
