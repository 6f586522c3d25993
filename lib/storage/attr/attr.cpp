// Volume attribute (NIMBVolumeAttributeGet) and the cluster-filesystem readers: configuration,
// role, storage-node test and the brick test of a volume (NIMBVolumeIsUsedByGlusterfs).
#include "lib/storage/attr/attr.h"

#include <sys/xattr.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/core/conf/conf.h"
#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/strings/szlist.h"
#include "lib/storage/fs/fs.h"
#include "lib/storage/volume/volume.h"

namespace {

// The decimal int at the start of text (blanks and a sign allowed); false when there is none or
// it lies beyond the range of int.
bool ReadInt(const char* text, int* value) {
  char* end = nullptr;
  // errno is cleared first because strtol sets it only on failure.
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  // ERANGE catches overflow of long, and the INT bounds catch values that fit a wider long but not
  // int. Trailing text is accepted: "12abc" gives 12.
  if (end == text || errno == ERANGE || v > INT_MAX || v < INT_MIN) return false;
  *value = static_cast<int>(v);
  return true;
}

}  // namespace

int NIMBVolumeAttributeGet(const char* path, int* out) {
  if (path == nullptr || out == nullptr) {
    OXN_LOG("Bad Parameter.");
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  VOL_ROOT_INFO root{};
  // The attribute is read from the volume's root, not from path, so every path inside one volume
  // gets the same answer.
  if (NIMBVolumePathParseRoot(path, &root) != 0) return -1;

  char value[1024] = {};
  const ssize_t n = getxattr(root.szPath, kVolumeAttrName, value, sizeof(value));
  // Any getxattr error, an absent attribute included, or an empty value falls through to the
  // mount-point test below.
  if (n > 0) {
    // The stored text ends with a terminator that the byte count includes.
    value[n - 1] = '\0';
    // Example: a stored "3" with its terminator gives n = 2; value[1] becomes the terminator and
    // *out = 3.
    if (!ReadInt(value, out)) {
      OXN_LOG("Failed to read formatted data from string, errno:[%d], szValue:[%s]", errno, value);
      return -1;
    }
    return 0;
  }

  // No attribute: a mounted volume root counts as 1, anything else as 0.
  FS_INFO* info = nullptr;
  // found is 1 when the root itself is a mount point and 0 when not; info is set only in the first
  // case.
  const int found = NIMBFSInfoGet(root.szPath, &info);
  if (found < 0) {
    OXN_LOG("Fail to get file system information of [%s]", root.szPath);
    return -1;
  }
  *out = found == 1 ? 1 : 0;
  // info is null when found is 0, and NIMBFSInfoFree passes it to free, which accepts null.
  NIMBFSInfoFree(info);
  return 0;
}

int NIMBGlusterfsConfGet(const char* key, char* buffer, int size) {
  // A null buffer is allowed only together with size 0.
  if (key == nullptr || (buffer == nullptr && size != 0) || size < 0) {
    OXN_LOG("Bad Parameter");
    return -1;
  }
  // Without a regular configuration file this returns before clearing, so buffer keeps what the
  // caller left in it.
  if (NLIBCFileIsRegular(kGlusterConfPath) != 1) return 0;
  if (buffer != nullptr) std::memset(buffer, 0, static_cast<size_t>(size));
  return NLIBCFileGetKeyValue(kGlusterConfPath, key, buffer, size, 0);
}

int NIMBGlusterfsRoleGet() {
  char role[8] = {};
  const int r = NIMBGlusterfsConfGet("role", role, sizeof(role));
  if (r < 0) return -1;
  if (r == 0) return 0;
  // Leading digits count and text without digits gives 0; anything outside 1..15, such as "16" or
  // "-1", is treated like an absent role.
  const long value = std::strtol(role, nullptr, 10);
  return value >= 1 && value <= 15 ? static_cast<int>(value) : 0;
}

int NIMBGlusterfsNodeRoleGet() {
  // A check result other than 1, a failed check included, counts as not joined and gives 0, not
  // -1.
  if (NLIBCFileCheckKeyValue(kGlusterJoinConfPath, "join_oxn_cms", "yes", 0) != 1) return 0;
  char id[64] = {};
  // Only the presence of gluster_id matters; its value is never used.
  const int r = NIMBGlusterfsConfGet("gluster_id", id, sizeof(id));
  if (r < 0) return -1;
  if (r == 0) return 0;
  return NIMBGlusterfsRoleGet();
}

int NIMBGlusterfsIsStorageNode() {
  const int role = NIMBGlusterfsNodeRoleGet();
  // 0 and -1 pass through unchanged. Positive roles are tested for the storage bit: role 3 gives
  // 1, role 2 gives 0.
  if (role <= 0) return role;
  return (role & NIMB_GLUSTER_ROLE_STORAGE) != 0 ? 1 : 0;
}

int NIMBVolumeIsUsedByGlusterfs(const char* path) {
  if (path == nullptr) {
    OXN_LOG("Bad Parameter.");
    return -1;
  }
  // Checked before path is parsed, so a unit outside the cluster answers 0 for any path.
  const int storageNode = NIMBGlusterfsIsStorageNode();
  if (storageNode < 0) {
    OXN_LOG("Failed to check storage node of glusterservice.");
    return -1;
  }
  if (storageNode == 0) return 0;

  VOL_ROOT_INFO root{};
  if (NIMBVolumePathParseRoot(path, &root) != 0) return -1;
  // Only internal volumes, and VOL_LOC_EUNIT volumes on dual-head models, are examined; every
  // other location reports 0.
  const bool examined = root.location == VOL_LOC_INTERNAL ||
                        (root.location == VOL_LOC_EUNIT && NLIBCConfSupportDualHead() == 1);
  if (!examined) return 0;

  oxn::SzListOwner bricks(NLIBCSzListAlloc(1024));
  if (!bricks) {
    OXN_LOG("Failed to alloc list.");
    return -1;
  }
  // Only the number of "@brick" matches is used; the listed names are not inspected.
  const int count = NLIBCFileEnumDir(root.szPath, "@brick", bricks.handle(), 0);
  if (count < 0) return -1;
  return count > 0 ? 1 : 0;
}
