// The mount table lines as FSInfoGetAll and NIMBFSPathEnum read them (from a table with the
// input's text in place of "/proc/mounts"). The line format is the C library's (getmntent); the
// reference reads the same table with the plain getmntent. Properties:
// - every filter of the mount-point enumeration lists exactly the entries the filter rules admit,
//   in table order, repeated ones as often as they occur;
// - the filesystem information of a few paths (distinct, some never mounted) comes from the
//   first entry for the path whose filesystem can be classified (by type text, else by the
//   filesystem's magic number), with the access rule applied; the count is the number found.
#include <mntent.h>
#include <sys/statfs.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/strings/szlist.h"
#include "lib/storage/fs/fs.h"
#include "lib/storage/fs/fs_internal.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct Entry {
  std::string fsname, dir, type, opts;
};

std::vector<Entry> ReferenceEntries(const std::string& path) {
  std::vector<Entry> entries;
  FILE* fp = setmntent(path.c_str(), "r");
  FUZZ_CHECK(fp != nullptr);
  while (const struct mntent* e = getmntent(fp)) entries.push_back({e->mnt_fsname, e->mnt_dir, e->mnt_type, e->mnt_opts});
  endmntent(fp);
  return entries;
}

struct Table {
  explicit Table(const std::string& path) : fp(setmntent(path.c_str(), "r")) { FUZZ_CHECK(fp != nullptr); }
  ~Table() { endmntent(fp); }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  FILE* fp;
};

int TypeOfText(std::string_view t) {
  if (t == "ext4") return FS_TYPE_EXT4;
  if (t == "fuseblk.ntfs" || t == "fuse.ntfs") return FS_TYPE_NTFS;
  if (t == "fuse.glusterfs") return FS_TYPE_GLUSTERFS;
  if (t == "fuse.gvfsd-fuse") return FS_TYPE_GVFS;
  if (t == "fuse.nimbhbkpvfs") return FS_TYPE_HBKPVFS;
  if (t == "fuse.nimbdedup-fused") return FS_TYPE_DEDUP;
  return -1;
}

int TypeOfMagic(unsigned long m) {
  switch (m) {
    case 0x4D44: return FS_TYPE_VFAT;
    case 0xEF53: case 0x01021994: return FS_TYPE_EXT3;
    case 0x9123683E: return FS_TYPE_BTRFS;
    case 0x5346544E: return FS_TYPE_NTFS;
    case 0xFF534D42: case 0xFE534D42: return FS_TYPE_CIFS;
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

void CheckEnum(const std::string& path, const std::vector<Entry>& entries, const FS_PATH_FILTER* filter) {
  oxn::SzListOwner list(NLIBCSzListAlloc(0));
  FUZZ_CHECK(list);
  {
    Table table(path);
    FUZZ_CHECK(oxn::fs::PathEnumFrom(table.fp, filter, list.handle()) == 0);
  }
  std::vector<std::string> want;
  for (const Entry& e : entries) {
    if (e.type == "aufs") continue;
    if (filter != nullptr) {
      if (filter->szPrefix != nullptr && !std::string_view(e.dir).starts_with(filter->szPrefix)) continue;
      const bool ro = e.opts.starts_with("ro") && (filter->accessFlags & FS_ACCESS_FLAG_RO) != 0;
      const bool rw = e.opts.starts_with("rw") && (filter->accessFlags & FS_ACCESS_FLAG_RW) != 0;
      if (filter->accessFlags != 0 && !ro && !rw) continue;
    }
    want.push_back(e.dir);
  }
  FUZZ_CHECK(list->count == static_cast<int>(want.size()));
  for (size_t i = 0; i < want.size(); ++i) FUZZ_CHECK(want[i] == NLIBCSzListGet(list.get(), static_cast<int>(i)));
}

void CheckInfo(const std::string& path, const std::vector<Entry>& entries) {
  static const char* const kPaths[] = {"/tmp", "/proc", "/", "/nonexistent/volume1"};
  oxn::SzListOwner paths(NLIBCSzListAlloc(0));
  FUZZ_CHECK(paths);
  for (const char* p : kPaths) FUZZ_CHECK(NLIBCSzListAppend(paths.handle(), p) >= 0);
  FS_INFO** slots = nullptr;
  int found = 0;
  {
    Table table(path);
    found = oxn::fs::InfoGetAllFrom(table.fp, paths.get(), &slots);
  }
  FUZZ_CHECK(slots != nullptr);
  int want_found = 0;
  for (size_t i = 0; i < std::size(kPaths); ++i) {
    const Entry* chosen = nullptr;
    int type = -1;
    struct statfs st {};
    const bool stat_ok = ::statfs(kPaths[i], &st) == 0;
    for (const Entry& e : entries) {
      if (e.type == "aufs" || e.dir != kPaths[i] || !stat_ok) continue;
      type = TypeOfText(e.type);
      if (type < 0) type = TypeOfMagic(static_cast<unsigned long>(st.f_type));
      if (type >= 0) {
        chosen = &e;
        break;
      }
    }
    FS_INFO* got = slots[i];
    if (chosen == nullptr) {
      FUZZ_CHECK(got == nullptr);
      continue;
    }
    ++want_found;
    FUZZ_CHECK(got != nullptr);
    FUZZ_CHECK(std::strcmp(got->szPath, kPaths[i]) == 0);
    FUZZ_CHECK(chosen->fsname.substr(0, sizeof got->szDevice - 1) == got->szDevice);
    const bool ro = chosen->opts.starts_with("ro") || chosen->opts.find("corrupt") != std::string::npos;
    FUZZ_CHECK(got->access == (ro ? 2 : 1) && got->fsType == type);
  }
  FUZZ_CHECK(found == want_found);
  for (size_t i = 0; i < std::size(kPaths); ++i) NIMBFSInfoFree(slots[i]);
  std::free(slots);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = std::string(oxn::fuzz::kScratch) + "/mounts";
  oxn::fuzz::WriteFile(path, oxn::fuzz::AsText(data, size));
  const std::vector<Entry> entries = ReferenceEntries(path);
  CheckEnum(path, entries, nullptr);
  const FS_PATH_FILTER filters[] = {
      {"/volume", FS_ACCESS_FLAG_RW}, {nullptr, FS_ACCESS_FLAG_RO}, {"", 0},
      {"/volumeUSB", FS_ACCESS_FLAG_RW | FS_ACCESS_FLAG_RO}, {nullptr, 0}};
  for (const FS_PATH_FILTER& f : filters) CheckEnum(path, entries, &f);
  CheckInfo(path, entries);
  return 0;
}
