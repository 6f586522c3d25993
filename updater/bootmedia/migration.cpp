// The backup of the update's boot files for system migration: the names of the files that form
// the recover patch, and their copy with their checksum lines into "/.nimb/patch" on the
// installed system's root partition, so that disks moved into another unit can boot from them.
#include "updater/bootmedia/migration.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/core/conf/conf.h"
#include "lib/core/error/error.h"
#include "lib/core/posix/fd.h"
#include "lib/core/posix/shell.h"
#include "lib/core/proc/proc.h"
#include "updater/bootmedia/bootmedia.h"
#include "updater/updater_util.h"

namespace {

// The archive's files that never belong to the recover patch.
constexpr std::string_view kExcluded[] = {"hda1.tgz",      "indexdb.txz",  "nimbhdpack_img.txz",
                                          "checksum.nimb", "Nimblogy.sig", "RedBoot.msys"};
// The one directory that does.
constexpr std::string_view kPatchDirectory = "sas_fw_upgrade_tool";
constexpr const char* kPatchPath = "/.nimb/patch";
constexpr const char* kChecksumList = "checksum.nimb";
constexpr const char* kRecoverList = "/tmp/checksum.nimb.recover";
constexpr int kCopyFlags = 0xAB;
constexpr size_t kCommandMax = 1023;

bool Taken(const dirent& entry) {
  const std::string_view name = entry.d_name;
  if (entry.d_type == DT_REG) return std::find(std::begin(kExcluded), std::end(kExcluded), name) == std::end(kExcluded);
  return entry.d_type == DT_DIR && name == kPatchDirectory;
}

// Exit code of a shell command line; a line too long for its buffer is not run (-1).
int Shell(const std::string& command) {
  if (command.size() > kCommandMax) {
    OXN_LOG("command too long, not run: %.64s...", command.c_str());
    return -1;
  }
  return oxn::ShellExitCode(command.c_str());
}

// Logs the space that the copies would leave on the root partition; never decides anything.
// False when the partition's statistics cannot be read.
bool EstimateSpace(const char* names, int count) {
  struct statfs fs {};
  if (statfs(kMountRootPath, &fs) != 0) {
    OXN_LOG("failed to statfs %s", kMountRootPath);
    OXN_LOG("not enough space for backup nimb image.");
    return false;
  }
  std::int64_t left = static_cast<std::int64_t>(fs.f_bsize) * static_cast<std::int64_t>(fs.f_bavail);
  for (int i = 0; i < count; ++i) {
    const char* name = names + static_cast<ptrdiff_t>(i) * kPatchNameSize;
    struct stat st {};
    if (stat(name, &st) != 0) {
      OXN_LOG("can't stat file %s", name);
      return true;
    }
    left -= static_cast<std::int64_t>(st.st_blocks) * 512;
  }
  if (left < 0) OXN_LOG("not enough space.");
  return true;
}

// Creates the temporary checksum list afresh, owner-only, refusing a link planted in /tmp.
bool CreateRecoverList() {
  if (unlink(kRecoverList) != 0 && errno != ENOENT) {
    OXN_LOG("cannot remove %s [%m]", kRecoverList);
    return false;
  }
  oxn::UniqueFd fd(open(kRecoverList, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    OXN_LOG("cannot create %s [%m]", kRecoverList);
    return false;
  }
  return true;
}

// Copies the named files and their checksum lines into destination. False (logged) on the
// first failure.
bool CopyPatch(const char* names, int count, const std::string& destination) {
  for (int i = 0; i < count; ++i) {
    const char* name = names + static_cast<ptrdiff_t>(i) * kPatchNameSize;
    // "--": a name from the archive is never taken for an option.
    if (NLIBCProcExecl("/bin/cp", kCopyFlags, "-rf", "--", name, destination.c_str()) != 0) {
      OXN_LOG("fail to backup image files. file(%s), to path(%s)", name, destination.c_str());
      return false;
    }
    if (i == 0 && !CreateRecoverList()) return false;
    const int code = Shell("/bin/grep -i -e " + oxn::ShellQuote(name) + " " + kChecksumList + " >> " +
                           oxn::ShellQuote(kRecoverList));
    if (code != 0) {
      OXN_LOG("failed to get checksum, file(%s), Error[%d]", name, code);
      return false;
    }
  }
  const std::string list = destination + "/" + kChecksumList;
  if (NLIBCProcExecl("/bin/cp", kCopyFlags, "-af", kRecoverList, list.c_str()) != 0) {
    OXN_LOG("failed to update recover patch checksum");
    return false;
  }
  // The copy took the temporary list's owner-only mode; the patch's list is readable as before.
  if (chmod(list.c_str(), 0644) != 0) OXN_LOG("cannot chmod %s [%m]", list.c_str());
  return true;
}

// The steps after the root partition is mounted. 0 or -1.
int BackupOnMountedRoot(const char* names, int count) {
  if (!EstimateSpace(names, count)) return -1;
  const std::string destination = std::string(kMountRootPath) + kPatchPath;
  const std::string quoted = oxn::ShellQuote(destination);
  if (const int code = Shell("/bin/rm -rf " + quoted); code != 0) {
    OXN_LOG("fail to clear nimb boot folder (%s). WEXITSTATUS()=%d", destination.c_str(), code);
  }
  errno = 0;
  if (const int code = Shell("/bin/mkdir -p -m 0755 " + quoted); code != 0 && errno != EEXIST) {
    OXN_LOG("fail to create nimb boot folder (%s). WEXITSTATUS()=%d", destination.c_str(), code);
    OXN_LOG("fail to make nimb boot folder (%s).", destination.c_str());
    return -1;
  }
  // A list left by an earlier run must not lend its lines to this one.
  if (unlink(kRecoverList) != 0 && errno != ENOENT) OXN_LOG("cannot remove %s [%m]", kRecoverList);
  if (!CopyPatch(names, count, destination)) {
    OXN_LOG("fail to back up image to %s", destination.c_str());
    return -1;
  }
  OXN_LOG("successfully backup image for System Migration in path (%s).", destination.c_str());
  return 0;
}

}  // namespace

int UPDTPatchFileNamesGet(const char* directory, char* names, int size, int* count) {
  if (directory == nullptr || names == nullptr || count == nullptr || size <= 0) {
    OXN_LOG("parameter cannot be NULL");
    return -1;
  }
  const oxn::UniqueDir dir(opendir(directory));
  if (!dir) {
    OXN_LOG("failed to open %s directory", directory);
    return -5;
  }
  *count = 0;
  const size_t bytes = static_cast<size_t>(size);
  while (const dirent* entry = readdir(dir.get())) {
    if (!Taken(*entry)) continue;
    // A slot is used only when all of it lies inside the buffer.
    const size_t offset = static_cast<size_t>(*count) * kPatchNameSize;
    if (bytes < offset + kPatchNameSize) {
      OXN_LOG("not enough space for rgszPathInfo[][]");
      return -7;
    }
    char* slot = names + offset;
    std::strncpy(slot, entry->d_name, kPatchNameSize - 1);
    slot[kPatchNameSize - 1] = '\0';
    ++*count;
  }
  return 0;
}

int UPDTBackupImageForMigration() {
  char names[kPatchNameSlots * kPatchNameSize];
  int count = 0;
  int result = -1;
  char device[32] = "";
  if (UPDTPatchFileNamesGet(".", names, sizeof(names), &count) != 0) {
    OXN_LOG("fail to get system patch file names");
  } else if (NIMBDiskSysDevicePathGet(device, sizeof(device)) != 0 || UPDTMountRoot(device) != 0) {
    OXN_LOG("fail to mount root partition at %s", kMountRootPath);
  } else {
    result = BackupOnMountedRoot(names, count);
  }
  (void)UPDTUmount(kMountRootPath);
  return result;
}
