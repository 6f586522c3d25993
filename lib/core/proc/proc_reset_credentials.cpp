// NLIBCProcResetCredentials: switches the process to the user and groups owning a file.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "lib/core/error/error.h"
#include "lib/core/proc/proc.h"

namespace {

// Every record of the switch goes to the authorization facility, as "ERROR: ..." without the
// module and line prefix.
constexpr int kAuthErr = LOG_AUTH | LOG_ERR;
// Buffer size for getpwuid_r when sysconf reports no limit (it returns -1 in that case, and 0 is
// treated the same way).
constexpr long kDefaultPwBufferSize = 16384;
constexpr gid_t kEffectiveOnlyGroup = 1;  // files of this group switch only the effective ids

// Releases the buffer with free so that the unique_ptr matches the malloc that made it.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// Changes only the effective group and then the effective user, so the real and saved ids stay as
// they were. Each call is skipped when the id already matches. The group goes first because
// setegid needs privilege that seteuid may already have given up.
[[nodiscard]] bool SwitchEffective(const passwd& pw) {
  if (getegid() != pw.pw_gid && setegid(pw.pw_gid) != 0) {
    OXN_LOGP_NOPREFIX(kAuthErr, "ERROR: setegid(%d) [%m]", static_cast<int>(pw.pw_gid));
    return false;
  }
  if (geteuid() != pw.pw_uid && seteuid(pw.pw_uid) != 0) {
    OXN_LOGP_NOPREFIX(kAuthErr, "ERROR: seteuid(%d) [%m]", static_cast<int>(pw.pw_uid));
    return false;
  }
  return true;
}

// Sets the real, effective and saved group ids, then the user ids, group first for the same
// reason. It stops at the first failure, so the group may already be changed when it returns
// false.
[[nodiscard]] bool SwitchAll(const passwd& pw) {
  if (setresgid(pw.pw_gid, pw.pw_gid, pw.pw_gid) != 0) {
    OXN_LOGP_NOPREFIX(kAuthErr, "ERROR: setresgid(%d) [%m]", static_cast<int>(pw.pw_gid));
    return false;
  }
  if (setresuid(pw.pw_uid, pw.pw_uid, pw.pw_uid) != 0) {
    OXN_LOGP_NOPREFIX(kAuthErr, "ERROR: setresuid(%d) [%m]", static_cast<int>(pw.pw_uid));
    return false;
  }
  return true;
}

}  // namespace

bool NLIBCProcResetCredentials(const char* path, bool follow_links) {
  if (path == nullptr) {
    OXN_LOGP_NOPREFIX(kAuthErr, "ERROR: path shall NOT be NULL");
    return false;
  }
  struct stat st;
  // With follow_links false, a symbolic link's own owner is used, not its target's.
  if ((follow_links ? stat(path, &st) : lstat(path, &st)) != 0) {
    OXN_LOGP_NOPREFIX(kAuthErr, "ERROR: stat(%s) [%m]", path);
    return false;
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) {
    size = kDefaultPwBufferSize;
  }
  const std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(std::malloc(size)));
  if (buffer == nullptr) {
    OXN_LOGP_NOPREFIX(kAuthErr, "ERROR: malloc(%ld) [%m]", size);
    return false;
  }
  passwd entry;
  passwd* found = nullptr;
  // getpwuid_r returns its error number instead of setting errno. A null result with rc 0 means
  // the uid has no passwd entry.
  const int rc = getpwuid_r(st.st_uid, &entry, buffer.get(), static_cast<size_t>(size), &found);
  if (found == nullptr) {
    if (rc != 0) {
      // Copied into errno so that %m in the log prints getpwuid_r's error.
      errno = rc;
      OXN_LOGP_NOPREFIX(kAuthErr, "ERROR: getpwuid(%d) [%m]", static_cast<int>(st.st_uid));
    } else {
      OXN_LOGP_NOPREFIX(kAuthErr, "ERROR: getpwuid(%d) [%s]", static_cast<int>(st.st_uid), "UID not found");
    }
    return false;
  }
  // Loads the user's supplementary groups, adding pw_gid, while the process still has the
  // privilege to do so, before any id is switched.
  if (initgroups(entry.pw_name, entry.pw_gid) != 0) {
    OXN_LOGP_NOPREFIX(kAuthErr, "ERROR: initgroups(%s, %d) [%m]", entry.pw_name,
             static_cast<int>(entry.pw_gid));
    return false;
  }
  return st.st_gid == kEffectiveOnlyGroup ? SwitchEffective(entry) : SwitchAll(entry);
}
