// HAConfGet: items of the cluster configuration "/usr/nimb/etc/packages/TwinGuard/ha.conf",
// read through the cache "/tmp/.ha.conf" that keeps every item except the corosync key.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/keyvalue/safe_file.h"
#include "lib/core/posix/fd.h"
#include "lib/core/posix/root_file.h"
#include "lib/core/strings/szlist.h"
#include "lib/ha/ha.h"

namespace {

constexpr const char* kConfFile = "/usr/nimb/etc/packages/TwinGuard/ha.conf";
constexpr const char* kCacheFile = "/tmp/.ha.conf";
constexpr size_t kValueSize = 1024;  // a value and its terminator
constexpr int kLastItem = 40;
constexpr int kFirstIndexedItem = 30;
constexpr int kLastIndex = 11;

// Keys of the stored items; an item without a key here is not known to this program.
constexpr std::array<const char*, kLastItem + 1> kItemKeys = [] {
  std::array<const char*, kLastItem + 1> keys{};
  keys[HA_CONF_HOST0] = "host0";
  keys[HA_CONF_HOST1] = "host1";
  keys[HA_CONF_COROSYNC_KEY] = "corosync_key";
  keys[HA_CONF_HA_SN] = "ha_sn";
  return keys;
}();

// The key of item (with the index appended for the indexed items); false when there is none.
bool ItemKey(int item, int index, std::string* key) {
  if (item < 0 || item > kLastItem) return false;
  if (item >= kFirstIndexedItem && (index < 0 || index > kLastIndex)) return false;
  const char* name = kItemKeys[static_cast<size_t>(item)];
  if (name == nullptr) return false;
  *key = name;
  if (item >= kFirstIndexedItem) *key += std::to_string(index);
  return true;
}

enum class Read { kFound, kNotFound, kFailed };

// Reads key from the key-value file at path into value (kValueSize bytes).
Read ReadKey(const char* path, const std::string& key, char* value) {
  oxn::SzListOwner wanted(NLIBCSzListAlloc(0));
  oxn::SzHashOwner hash(NLIBCSzHashAlloc(0));
  if (!wanted || !hash) {
    NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
    HA_LOG_ERR("%s", std::strerror(ENOMEM));
    return Read::kFailed;
  }
  if (NLIBCSzListAppend(wanted.handle(), key.c_str()) < 0) {
    HA_LOG_ERR("Failed to push key into list");
    return Read::kFailed;
  }
  // A missing or unreadable file holds no keys: that is normal without a cluster.
  if (NLIBCFileGetKeys(path, wanted.get(), hash.handle(), "=") != 1) return Read::kNotFound;
  const char* found = NLIBCSzHashGetValue(hash.get(), key.c_str());
  if (found == nullptr) {
    HA_LOG_ERR("Failed to get value from hash");
    return Read::kFailed;
  }
  if (HASnprintf(value, kValueSize, "%s", found) < 0) {
    HA_LOG_ERR("%s", std::strerror(ENOBUFS));
    return Read::kFailed;
  }
  return Read::kFound;
}

// Makes the cache root's own file readable by root only: an empty one, created exclusively beside
// the path and put in place when nothing is there; an existing one of root's (from an older
// version, mode 0644) is restricted. False when the path holds anything else.
bool PrepareCache() {
  struct stat st {};
  if (::lstat(kCacheFile, &st) != 0) {
    if (errno != ENOENT) return false;
    oxn::TempFileBeside temp;
    oxn::UniqueFd fd;
    if (!temp.Create(kCacheFile, 0600, &fd) || ::fchmod(fd.get(), 0600) != 0 || ::close(fd.release()) != 0) {
      return false;
    }
    if (temp.PlaceNew(kCacheFile)) return true;
    if (errno != EEXIST) return false;
  }
  if (!oxn::IsRootOwnedRegularFile(kCacheFile)) return false;
  oxn::UniqueFd fd(::open(kCacheFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) return false;
  return (st.st_mode & 07777) == 0600 || ::fchmod(fd.get(), 0600) == 0;
}

// Adds key=value to the cache. The cache holds the cluster's serial number (an input of the key
// vault's device key on some models): it is root's own file, mode 0600, rewritten through a
// temporary file and a rename that keep that mode. A cache path taken by anything but root's
// own regular file (a file or link planted by another user) is left alone.
void StoreInCache(const std::string& key, const char* value) {
  if (!PrepareCache() || NLIBCFileSetKeyValue(kCacheFile, key.c_str(), value, "%s=\"%s\"\n") < 0) {
    HA_LOG_ERR("Failed to set key");
  }
}

}  // namespace

int HAConfGet(int item, int index, char* buf, int size) {
  if (buf == nullptr || size <= 0) {
    HA_LOG_ERR("%s", std::strerror(EINVAL));
    return -1;
  }
  std::string key;
  if (!ItemKey(item, index, &key)) {
    HA_LOG_ERR("%s", std::strerror(EINVAL));
    HA_LOG_ERR("Failed to get the key of conf type %d, idx %d", item, index);
    return -1;
  }
  const bool cached = item != HA_CONF_COROSYNC_KEY;
  char value[kValueSize];
  Read read = Read::kNotFound;
  if (cached && oxn::IsRootOwnedRegularFile(kCacheFile)) read = ReadKey(kCacheFile, key, value);
  if (read != Read::kFound) {
    if (ReadKey(kConfFile, key, value) != Read::kFound) return -1;
    if (cached) StoreInCache(key, value);
  }
  std::snprintf(buf, static_cast<size_t>(size), "%s", value);
  return 0;
}
