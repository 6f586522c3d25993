// The cluster's configuration as this host sees it: the privilege bracket around the file
// tests, whether the host takes part in a cluster, whether the cluster is already in
// incompatible upgrading, and whether the new version is compatible with the installed one.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ccc/ccc.h"
#include "ccc/ccc_internal.h"
#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/posix/root_file.h"

namespace {

constexpr const char* kCccInfo = "/usr/nimb/etc/ccc/cccinfo.conf";
constexpr const char* kIncompatibleMarker = "/usr/nimb/etc/ccc/incompatible.upgrading";
constexpr const char* kInstalledVersion = "/etc.defaults/VERSION";
constexpr const char* kOverrideFile = "/tmp/ccc.compatibility.record.overwrite.qc";
constexpr int kDefaultVernum = 23527;
constexpr int kDefaultCritnum = 0;

constexpr int kAuthError = LOG_AUTH | LOG_ERR;
constexpr int kAuthInfo = LOG_AUTH | LOG_INFO;

// One change of an effective id; logs it (WARNING when it raises the id to root) or its
// failure. False on failure.
bool SetEffectiveId(bool group, unsigned id) {
  const int rc = group ? setresgid(static_cast<gid_t>(-1), id, static_cast<gid_t>(-1))
                       : setresuid(static_cast<uid_t>(-1), id, static_cast<uid_t>(-1));
  const char* name = group ? "resgid" : "resuid";
  if (rc != 0) {
    OXN_LOGP(kAuthError, "ERROR: set%s(%d, %d, %d) [%s]", name, -1, static_cast<int>(id), -1, std::strerror(errno));
    return false;
  }
  if (id == 0) OXN_LOGP(kAuthInfo, "WARNING: set%s(%d, %d, %d)", name, -1, 0, -1);
  return true;
}

// Raises the effective group and user ids to root while it lives; puts back the ones found
// on entry when it ends. Failures are logged and leave errno at EPERM; success leaves 0.
class RootPrivileges {
 public:
  RootPrivileges() : euid_(geteuid()), egid_(getegid()) {
    if ((egid_ != 0 && !SetEffectiveId(true, 0)) || (euid_ != 0 && !SetEffectiveId(false, 0))) {
      OXN_LOGP(kAuthError, "ERROR: ENTERCriticalSection");
      errno = EPERM;
      return;
    }
    errno = 0;
  }
  ~RootPrivileges() {
    const uid_t euid = geteuid();
    const gid_t egid = getegid();
    // Changing the group needs root; the user id goes back last.
    const bool ok = (euid == euid_ || SetEffectiveId(false, 0)) && (egid == egid_ || SetEffectiveId(true, egid_)) &&
                    (euid == euid_ || SetEffectiveId(false, euid_));
    if (!ok) {
      OXN_LOGP(kAuthError, "ERROR: LEAVECriticalSection");
      errno = EPERM;
      return;
    }
    errno = 0;
  }
  RootPrivileges(const RootPrivileges&) = delete;
  RootPrivileges& operator=(const RootPrivileges&) = delete;

 private:
  const uid_t euid_;
  const gid_t egid_;
};

// A decimal int of a key-value file, or nothing when the key cannot be read or is empty.
bool ReadNumber(const char* path, const char* key, int size, int* number) {
  char buf[64] = "";
  if (size > static_cast<int>(sizeof buf) || NLIBCFileGetKeyValue(path, key, buf, size, 0) <= 1) return false;
  *number = std::atoi(buf);
  return true;
}

}  // namespace

int CccIsConfigured() {
  const RootPrivileges root;
  return NLIBCFileCheckKeyValue(kCccInfo, "runccc", "yes", 0) == 1 ? 1 : 0;
}

int CccIsIncompatibleUpgrading() {
  const RootPrivileges root;
  return NLIBCFileIsRegular(kIncompatibleMarker) == 1 ? 1 : 0;
}

int CccCompareVersion() {
  int build = 0;
  if (!ReadNumber(kInstalledVersion, "buildnumber", 64, &build)) {
    OXN_LOG("Get buildnumber fail[0x%04X %s:%d]", OXN_ERRSTATE);
    return 1;
  }
  int smallfix = 0;
  if (!ReadNumber(kInstalledVersion, "smallfixnumber", 16, &smallfix)) {
    OXN_LOG("Get smallfixnumber fail[0x%04X %s:%d]", OXN_ERRSTATE);
    smallfix = 0;
  }
  int vernum = kDefaultVernum;
  int critnum = kDefaultCritnum;
  // The override is a file in /tmp: only root's own counts.
  int overrideVernum = 0;
  int overrideCritnum = 0;
  if (oxn::IsRootOwnedRegularFile(kOverrideFile) &&
      ReadNumber(kOverrideFile, "vernum_compatible", 16, &overrideVernum) &&
      ReadNumber(kOverrideFile, "critnum_compatible", 16, &overrideCritnum)) {
    vernum = overrideVernum;
    critnum = overrideCritnum;
    OXN_LOG("use compatibility.record.overwrite.qc %d:%d", vernum, critnum);
  }
  return build < vernum || (build == vernum && smallfix < critnum) ? 2 : 0;
}

namespace oxn::ccc {

bool ForceIncompatible() { return IsRootOwnedRegularFile(kForceMarker); }

}  // namespace oxn::ccc
