// Filesystem information: the mount table as FS_INFO records, one mount point, and free space.
#include <cstdlib>
#include <cstring>
#include <mntent.h>
#include <string_view>
#include <sys/statfs.h>

#include "lib/core/error/error.h"
#include "lib/core/posix/fd.h"
#include "lib/storage/fs/fs.h"
#include "lib/storage/fs/fs_internal.h"

namespace {

// Lets unique_ptr close the table with endmntent, the counterpart of setmntent.
struct MountTableCloser {
  void operator()(FILE* fp) const { endmntent(fp); }
};

// Type code from the mount table's type text; -1 when the text does not decide it.
int TypeFromText(std::string_view type) {
  // Text matches are exact; a type not listed here falls back to TypeFromMagic once statfs has
  // run.
  if (type == "ext4") return FS_TYPE_EXT4;
  if (type == "fuseblk.ntfs" || type == "fuse.ntfs") return FS_TYPE_NTFS;
  if (type == "fuse.glusterfs") return FS_TYPE_GLUSTERFS;
  if (type == "fuse.gvfsd-fuse") return FS_TYPE_GVFS;
  if (type == "fuse.nimbhbkpvfs") return FS_TYPE_HBKPVFS;
  if (type == "fuse.nimbdedup-fused") return FS_TYPE_DEDUP;
  return -1;
}

// Type code from the statfs magic number; -1 when it is not in the table.
int TypeFromMagic(unsigned long magic) {
  // Two values map to EXT3 and two to CIFS; any other value leaves the mount unclassified, and it
  // is dropped.
  switch (magic) {
    case 0x4D44: return FS_TYPE_VFAT;
    case 0xEF53:
    case 0x01021994: return FS_TYPE_EXT3;
    case 0x9123683E: return FS_TYPE_BTRFS;
    case 0x5346544E: return FS_TYPE_NTFS;
    case 0xFF534D42:
    case 0xFE534D42: return FS_TYPE_CIFS;
    case 0x482B: return FS_TYPE_HFSPLUS;
    case 0x9660: return FS_TYPE_ISO9660;
    case 0x15013346: return FS_TYPE_UDF;
    case 0x24051905: return FS_TYPE_UBIFS;
    case 0x61756673: return FS_TYPE_AUFS_MAGIC;
    case 0x6969: return FS_TYPE_NFS;
    case 0x2011BAB0: return FS_TYPE_EXFAT;
    default: return -1;
  }
}

template <size_t N>
void CopyCut(char (&dst)[N], const char* src) {
  // At most N-1 bytes are copied and the result is always terminated, so with N = 256 an over-long
  // mount point keeps 255 characters.
  const size_t n = strnlen(src, N - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

int FSInfoGetAll(const NLIBCSzList* paths, FS_INFO*** out) {
  if (paths == nullptr || out == nullptr) {
    OXN_LOG("null input found in FSInfoGetAll()");
    // *out is nulled on every failure where it can be written.
    if (out != nullptr) *out = nullptr;
    return -1;
  }
  std::unique_ptr<FILE, MountTableCloser> table(setmntent("/proc/mounts", "r"));
  if (!table) {
    OXN_LOG("Failed to open /proc/mounts, errno=%m");
    *out = nullptr;
    return -1;
  }
  return oxn::fs::InfoGetAllFrom(table.get(), paths, out);
}

int oxn::fs::InfoGetAllFrom(FILE* table, const NLIBCSzList* paths, FS_INFO*** out) {
  const int n = paths->count;
  // At least one slot is allocated, so an empty list still gets a non-null array with 0 found; a
  // null slot marks a path not yet matched.
  auto** slots = static_cast<FS_INFO**>(std::calloc(n > 0 ? n : 1, sizeof(FS_INFO*)));
  if (slots == nullptr) {
    OXN_LOG("Failed to calloc for FS_INFO pointer array");
    NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
    *out = nullptr;
    return -1;
  }

  int found = 0;
  int cursor = 0;
  struct mntent entry {};
  char line[4096];
  // The entry's strings point into line, which is reused for each entry, so every field is copied
  // before the next read.
  while (getmntent_r(table, &entry, line, sizeof(line)) != nullptr) {
    if (std::strcmp(entry.mnt_type, "aufs") == 0) continue;
    int match = -1;
    for (int tried = 0; tried < n; ++tried) {
      // The search starts at the last matched index and wraps. Paths listed in mount-table order
      // thus match at once: with 3 paths and cursor 2, indices 2, 0, 1 are tried. With n = 0 the
      // loop never runs.
      const int i = (cursor + tried) % n;
      const char* wanted = NLIBCSzListGet(paths, i);
      // A filled slot is skipped, so a path mounted several times keeps the first entry that gets
      // classified.
      if (slots[i] == nullptr && wanted != nullptr && std::strcmp(wanted, entry.mnt_dir) == 0) {
        match = i;
        break;
      }
    }
    if (match < 0) continue;
    cursor = match;

    auto* info = static_cast<FS_INFO*>(std::calloc(1, sizeof(FS_INFO)));
    if (info == nullptr) {
      OXN_LOG("Failed to calloc for %s", NLIBCSzListGet(paths, match));
      NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
      for (int i = 0; i < n; ++i) std::free(slots[i]);
      std::free(slots);
      *out = nullptr;
      return -1;
    }
    const char* path = NLIBCSzListGet(paths, match);
    CopyCut(info->szPath, path);
    CopyCut(info->szDevice, entry.mnt_fsname);
    const char* opts = entry.mnt_opts;
    // A leading "ro" or the word "corrupt" anywhere in the options marks the mount read-only (2).
    info->access = (std::strncmp(opts, "ro", 2) == 0 || std::strstr(opts, "corrupt") != nullptr) ? 2 : 1;
    int type = TypeFromText(entry.mnt_type);

    struct statfs st {};
    // A statfs failure drops only this entry; the slot stays open for a later entry with the same
    // mount point.
    if (statfs(path, &st) != 0) {
      OXN_LOG("Failed to statfs %s", path);
      std::free(info);
      continue;
    }
    // The counts are widened to 64 bits before being multiplied by the block size.
    info->availBytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
    info->totalBytes = static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_bsize);
    info->freeInodes = st.f_ffree;
    info->totalInodes = st.f_files;
    if (type < 0) type = TypeFromMagic(static_cast<unsigned long>(st.f_type));
    // A mount that neither its type text nor its magic identifies is dropped, and its slot stays
    // null.
    if (type < 0) {
      std::free(info);
      continue;
    }
    info->fsType = type;
    slots[match] = info;
    ++found;
  }
  *out = slots;
  return found;
}

int NIMBFSInfoGet(const char* path, FS_INFO** out) {
  if (path == nullptr || out == nullptr) {
    OXN_LOG("bad parameter");
    return -1;
  }
  // A one-path list reuses the batch reader.
  oxn::SzListOwner list(NLIBCSzListAlloc(1024));
  if (!list.get() || NLIBCSzListAppend(list.handle(), path) < 0) return -1;
  FS_INFO** slots = nullptr;
  const int result = FSInfoGetAll(list.get(), &slots);
  // slots is null only on failure, when result is -1 and *out stays untouched. Otherwise the
  // single slot, possibly null, goes to the caller and only the array is freed.
  if (slots == nullptr) {
    OXN_LOG("FSInfoGetAll(): rgpFSInfo is NULL");
  } else {
    *out = slots[0];
    std::free(slots);
  }
  return result;
}

void NIMBFSInfoFree(FS_INFO* info) { std::free(info); }

uint64_t NIMBFSGetFSAvailSize(const char* path) {
  if (path == nullptr) {
    // This module's records carry "module(line)" without a colon.
    oxn::LogWrite(LOG_ERR, "%s(%d)bad parameter", __FILE_NAME__, __LINE__);
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return 0;
  }
  struct statfs st {};
  // A statfs failure returns 0, the same as a full filesystem; f_bavail leaves out blocks reserved
  // for root.
  if (statfs(path, &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}
