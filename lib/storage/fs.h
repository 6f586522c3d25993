// Filesystem information: what is mounted where, with sizes and the filesystem type.
#pragma once

#include <cstdint>

#include "lib/core/szlist.h"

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
