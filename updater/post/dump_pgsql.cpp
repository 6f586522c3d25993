// UPDTDumpPgsql: on installations older than build 5874, dumps every PostgreSQL database with a
// generated shell script before the update, the preparation for the new PostgreSQL.
//
// The script is written by root under /tmp and then run as root: it is written into a temporary
// file created exclusively beside the fixed name, without following a symbolic link, readable
// only by its owner, and renamed over whatever stands at the name (a planted directory is
// removed); a script that was not written whole is never run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/keyvalue/safe_file.h"
#include "lib/core/posix/fd.h"
#include "lib/core/posix/root_file.h"
#include "lib/core/proc/proc.h"
#include "updater/post/post.h"

namespace {

constexpr char kVersionFile[] = "/etc.defaults/VERSION";
constexpr char kScript[] = "/tmp/.@DDPGDUMP.sh";
constexpr long kFirstBuildWithoutDump = 5874;

// Every line ends with one blank before the line feed.
constexpr std::string_view kScriptText =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
    "if [ -f /usr/nimb/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/nimb/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/nimb/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
    "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";
static_assert(kScriptText.size() == 431);

// Writes the script whole into a fresh temporary file beside the fixed name (created
// exclusively, never through a link, readable only by root) and renames it into place over
// whatever stands there; a directory planted under the name is removed first. False (logged) on
// any failure.
bool WriteScript() {
  oxn::TempFileBeside temp;
  oxn::UniqueFd fd;
  if (!temp.Create(kScript, 0700, &fd)) {
    OXN_LOG("failed to create script for upgrading PostgreSQL [%m]");
    return false;
  }
  // One write: a short count means a full /tmp or a file-size limit, and the rest would only
  // fail (or end the program with SIGXFSZ).
  ssize_t written;
  do {
    written = ::write(fd.get(), kScriptText.data(), kScriptText.size());
  } while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(kScriptText.size())) {
    if (written >= 0) {
      OXN_LOG("failed to write script for upgrading PostgreSQL (%zd of %zu bytes)", written, kScriptText.size());
    } else {
      OXN_LOG("failed to write script for upgrading PostgreSQL [%m]");
    }
    return false;
  }
  if (::close(fd.release()) != 0) {
    OXN_LOG("failed to close script for upgrading PostgreSQL [%m]");
    return false;
  }
  if (temp.RenameOver(kScript)) return true;
  if (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR) {
    OXN_LOG("replace %s: not root's own regular file", kScript);
    if (oxn::RemovePlanted(kScript) && temp.RenameOver(kScript)) return true;
  }
  OXN_LOG("failed to put script for upgrading PostgreSQL in place [%m]");
  return false;
}

}  // namespace

void UPDTDumpPgsql() {
  char build[256];
  if (NLIBCFileGetKeyValue(kVersionFile, "buildnumber", build, sizeof(build), 0) < 1) {
    OXN_LOG("Failed to get build number");
  } else if (std::strtol(build, nullptr, 10) >= kFirstBuildWithoutDump) {
    ::unlink(kScript);
    return;
  } else if (WriteScript()) {
    if (::access(kScript, F_OK) == 0 && NLIBCProcExeclQuiet("/bin/sh", kScript) == 0) {
      ::unlink(kScript);
      return;
    }
    OXN_LOG("failed to dump database[0x%04X %s:%d]", OXN_ERRSTATE);
  }
  ::unlink(kScript);
  OXN_LOG("Failed to dump pgsql database.");
}
