// The boot image set on boot partition 2: the constant boot image table and its working copy,
// taking stock of the archive's boot files, their backup into the backup folder of the target
// volume, the installation with the rebuild of the partition's checksum list, and the restore.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/bootlock/boot_lock.h"
#include "lib/core/cksum/cksum.h"
#include "lib/core/error/error.h"
#include "lib/core/posix/fd.h"
#include "lib/core/posix/shell.h"
#include "updater/bootmedia/bootmedia.h"
#include "updater/driver_state.h"
#include "updater/updater_util.h"
#include "updater/version.h"

namespace {

constexpr std::array<BOOT_PATCH_INFO, kBootPatchCount> kBootPatchTable = {{
    {"zImage", "zImage", 0, 0, 1},
    {"rd.gz", "rd.gz", 0, 0, 1},
    {"vendor", "vender", 0, 0, 0},
    {"grub_cksum.nimb", "grub_cksum.nimb", 0, 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0, 0},
    {"updater", "updater", 0, 0, 0},
    {"VERSION", "VERSION", 0, 0, 0},
    {"checksum.nimb", "checksum.nimb", 0, 0, 0},
}};

constexpr const char* kChecksumList = "checksum.nimb";
constexpr size_t kPathMax = 4095;     // paths are formed in 4096-byte buffers
constexpr size_t kCommandMax = 4095;  // and so are the command lines of this module

std::array<BOOT_PATCH_INFO, kBootPatchCount> g_working{};
bool g_working_made = false;

// "<dir>/<name>", or nothing (logged) when it would not fit its buffer.
std::optional<std::string> Join(std::string_view dir, std::string_view name) {
  std::string path;
  path.append(dir).append("/").append(name);
  if (path.size() > kPathMax) {
    OXN_LOG("path too long: %s", path.c_str());
    return std::nullopt;
  }
  return path;
}

// The raw wait status of a command line run through the shell, -1 when the shell cannot be run.
// A line that does not fit its buffer is not run (-1, logged): a cut command does something else.
int ShellStatus(const std::string& command) {
  if (command.size() > kCommandMax) {
    OXN_LOG("command too long, not run: %.64s...", command.c_str());
    return -1;
  }
  return std::system(command.c_str());
}

// The target volume's backup folder, and a file in it.
std::string BackupFolder() { return oxn::State().targetVolume + "/" + kBootBackupFolder; }

// Row 3 is installed under the archive's name "vender" while older partitions hold "vendor":
// both are backed up and restored under the name the partition holds, so that the restored set
// matches its restored list.
std::vector<std::string_view> PartNames(const BOOT_PATCH_INFO& row) { return UPDTBootRowPartNames(row); }

// fsync of a file or directory of root's own (not through a link); false (logged) on failure.
bool SyncPath(const std::string& path, bool directory) {
  oxn::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (directory ? O_DIRECTORY : 0)));
  if (!fd || fsync(fd.get()) != 0) {
    OXN_LOG("fail to sync %s [%m]", path.c_str());
    return false;
  }
  return true;
}

// A backup folder that verifies against the copy of the partition's list it holds.
bool KeptFolderIsComplete(const std::string& folder) {
  if (NIMBCksumVerify(folder.c_str()) == 0) return true;
  OXN_LOG("%s is no complete copy of the boot files: not restored from", folder.c_str());
  return false;
}

bool IsRemoval(const BOOT_PATCH_INFO& row) { return UPDTBootRowIsRemoval(row, oxn::State().emmcBoot); }

// The temporary list that the selected lines are appended to: a private file under /tmp with a
// name of its own (created exclusively, owner-only, never through a planted object), removed
// when the install ends.
class TempList {
 public:
  TempList() = default;
  TempList(const TempList&) = delete;
  TempList& operator=(const TempList&) = delete;
  ~TempList() {
    if (!path_.empty()) (void)unlink(path_.c_str());
  }
  [[nodiscard]] bool Create() {
    std::string path = "/tmp/checksum.nimb.XXXXXX";
    oxn::UniqueFd fd(mkostemp(path.data(), O_CLOEXEC));
    if (!fd) {
      OXN_LOG("fail to create a temporary list under /tmp [%m]");
      return false;
    }
    path_ = std::move(path);
    return true;
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Where a new file is staged beside its target on the partition before the rename.
std::optional<std::string> StagedPath(std::string_view name) {
  return Join(kBootMountPoint, std::string(name) + kBootStagedSuffix);
}

// Removes staged copies (of this run, or left by a killed one, which take room).
void RemoveStaged(const BOOT_PATCH_INFO* table, int count) {
  for (int i = 0; i < count; ++i) {
    const auto staged = StagedPath(table[i].szPatchName);
    if (staged && unlink(staged->c_str()) != 0 && errno != ENOENT) OXN_LOG("fail to remove %s [%m]", staged->c_str());
  }
}

// True when the partition has room for a staged copy of every file beside the files in place.
bool RoomForStaging(const std::vector<const BOOT_PATCH_INFO*>& copies) {
  struct statvfs fs {};
  if (statvfs(kBootMountPoint, &fs) != 0) {
    OXN_LOG("fail to statvfs %s [%m]", kBootMountPoint);
    return false;
  }
  const std::uint64_t block = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  std::uint64_t need = 2 * block;  // the staged list
  for (const BOOT_PATCH_INFO* row : copies) need += row->size + 2 * block;  // data and its map
  const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bfree) * block;
  if (need <= free) return true;
  OXN_LOG("no room on the boot partition for staged copies (%llu bytes needed, %llu free): copying in place",
          static_cast<unsigned long long>(need), static_cast<unsigned long long>(free));
  return false;
}

// Copies every file to a temporary name beside its target and syncs them. False (the staged
// copies removed again) when a copy or a sync fails: the files in place are untouched.
bool StageCopies(const BOOT_PATCH_INFO* table, int count, const std::vector<const BOOT_PATCH_INFO*>& copies) {
  for (const BOOT_PATCH_INFO* row : copies) {
    const auto staged = StagedPath(row->szPatchName);
    if (!staged) return false;
    OXN_LOG("file [%s] is being copied to [%s]", row->szPatchName, staged->c_str());
    const std::string command = "/bin/cp -f " + oxn::ShellQuote(row->szPatchName) + " " + oxn::ShellQuote(*staged);
    if (ShellStatus(command) != 0 || !SyncPath(*staged, false)) {
      OXN_LOG("fail to stage %s: copying in place", row->szPatchName);
      RemoveStaged(table, count);
      return false;
    }
  }
  return true;
}

// The old in-place copy, one file after the other, each synced.
bool CopyInPlace(const std::vector<const BOOT_PATCH_INFO*>& copies) {
  for (const BOOT_PATCH_INFO* row : copies) {
    const auto target = Join(kBootMountPoint, row->szPatchName);
    if (!target) return false;
    OXN_LOG("file [%s] is being copied to [%s]", row->szPatchName, kBootMountPoint);
    const std::string command = "/bin/cp -f " + oxn::ShellQuote(row->szPatchName) + " " + kBootMountPoint;
    if (ShellStatus(command) != 0 || !SyncPath(*target, false)) {
      OXN_LOG("fail to install patch.");
      return false;
    }
    OXN_LOG("file [%s/%s] process done.", kBootMountPoint, row->szPatchName);
  }
  return true;
}

// Renames the staged copies into place, one after the other.
bool RenameStaged(const std::vector<const BOOT_PATCH_INFO*>& copies) {
  for (const BOOT_PATCH_INFO* row : copies) {
    const auto staged = StagedPath(row->szPatchName);
    const auto target = Join(kBootMountPoint, row->szPatchName);
    if (!staged || !target) return false;
    if (rename(staged->c_str(), target->c_str()) != 0) {
      OXN_LOG("fail to rename %s to %s [%m]", staged->c_str(), target->c_str());
      OXN_LOG("fail to install patch.");
      return false;
    }
    OXN_LOG("file [%s/%s] process done.", kBootMountPoint, row->szPatchName);
  }
  return true;
}

// The rebuilt list copied beside the partition's list, synced and renamed over it.
bool ReplaceList(const std::string& tempList) {
  const auto list = Join(kBootMountPoint, kChecksumList);
  const auto staged = StagedPath(kChecksumList);
  if (!list || !staged) return false;
  const std::string command = "/bin/cp -f " + oxn::ShellQuote(tempList) + " " + oxn::ShellQuote(*staged);
  const int r = UPDTExecute(command.c_str());
  if (r != 0 || !SyncPath(*staged, false) || rename(staged->c_str(), list->c_str()) != 0) {
    OXN_LOG("Cmd [%s] fail, ret = %d [%m]", command.c_str(), r);
    (void)unlink(staged->c_str());
    return false;
  }
  if (!SyncPath(kBootMountPoint, true)) return false;
  OXN_LOG("checksum file updated by [%s]", command.c_str());
  return true;
}

}  // namespace

std::span<const BOOT_PATCH_INFO, kBootPatchCount> UPDTBootPatchTable() { return kBootPatchTable; }

std::vector<std::string_view> UPDTBootRowPartNames(const BOOT_PATCH_INFO& row) {
  const std::string_view part = row.szPartName;
  const std::string_view patch = row.szPatchName;
  if (part == patch) return {part};
  return {patch, part};
}

bool UPDTBootRowIsRemoval(const BOOT_PATCH_INFO& row, bool emmcBoot) {
  const std::string_view name = row.szPatchName;
  return name == "updater" || name == "VERSION" || (name == "hda1.tgz" && !emmcBoot);
}

const char* UPDTBootRowListPattern(const BOOT_PATCH_INFO& row) { return row.szPatchName; }

BOOT_PATCH_INFO* UPDTBootWorkingTable() { return g_working_made ? g_working.data() : nullptr; }

BOOT_PATCH_INFO* UPDTBootNewWorkingTable() {
  g_working = kBootPatchTable;
  g_working_made = true;
  return g_working.data();
}

int NIMBBootInitPatch(BOOT_PATCH_INFO* table, int count) {
  if (table == nullptr || count < 0 || NIMBBootMounted() != 1) return -1;
  for (int i = 0; i < count; ++i) {
    BOOT_PATCH_INFO& row = table[i];
    struct stat st {};
    if (stat(row.szPatchName, &st) == 0) {
      row.present = 1;
      row.size = static_cast<std::uint64_t>(st.st_blocks) * 512;
      continue;
    }
    if (errno != ENOENT) {
      oxn::LogWrite(LOG_ERR, "%s(%d): failed to stat file %s", "NIMBBootInitPatch", __LINE__, row.szPatchName);
      return -1;
    }
    row.present = 0;
    if (row.required != 0) {
      OXN_LOG("Lake of %s for upgrade", row.szPatchName);
      return -1;
    }
    const auto path = Join(kBootMountPoint, row.szPatchName);
    if (!path) return -1;
    if (stat(path->c_str(), &st) == 0) {
      row.size = static_cast<std::uint64_t>(st.st_blocks) * 512;
    } else if (errno == ENOENT) {
      row.size = 0;
    } else {
      OXN_LOG("Failed to stat file %s", path->c_str());
      return -1;
    }
  }
  return 0;
}

int UPDTBootBackupPatch(BOOT_PATCH_INFO* table, int count) {
  if (table == nullptr || count < 0 || NIMBBootMounted() != 1) return -1;
  const std::string folder = BackupFolder();
  struct stat st {};
  // A folder kept by an earlier run holds the only intact copy of the old set while the partition
  // fails its own list: put it back first, and change nothing unless the partition then verifies.
  // Only a folder that is a complete set (it verifies against its own copy of the list) is put
  // back: restoring from a partial one would remove the files it lacks. A small update keeps the
  // partition's list, so its partition is not held to it.
  if (!oxn::State().smallUpdate && lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
      NIMBCksumVerify(kBootMountPoint) != 0 && KeptFolderIsComplete(folder)) {
    OXN_LOG("the boot partition fails its checksum list: restoring it from %s first", folder.c_str());
    if (UPDTBootRestorePatch(table, count) != 0 || NIMBBootVerifyPatch(kBootMountPoint) != 0) {
      OXN_LOG("the boot partition does not verify after the restore from %s: keeping it", folder.c_str());
      return -1;
    }
    OXN_LOG("the boot partition verifies again after the restore from %s", folder.c_str());
  }
  const int made = ShellStatus("/bin/mkdir -p " + oxn::ShellQuote(folder));
  if (made != 0 && made != 17) {
    OXN_LOG("fail to create %s.", kBootBackupFolder);
    return -1;
  }
  std::vector<std::string> copies;
  for (int i = 0; i < count; ++i) {
    const BOOT_PATCH_INFO& row = table[i];
    if (row.present == 0) continue;
    for (const std::string_view name : PartNames(row)) {
      const auto source = Join(kBootMountPoint, name);
      const auto copy = Join(folder, name);
      if (!source || !copy) return -1;
      // A copy left by an earlier run must never be restored in place of what this run found
      // (the partition verifies here, so it is the intact copy now).
      if (unlink(copy->c_str()) != 0 && errno != ENOENT) {
        OXN_LOG("fail to remove the old backup %s [%m]", copy->c_str());
        return -1;
      }
      if (lstat(source->c_str(), &st) != 0) {
        if (errno != ENOENT) {
          OXN_LOG("Failed to stat file %s", source->c_str());
          return -1;
        }
        // Nothing to keep: a rollback removes the new copy again.
        OXN_LOG("no %s on the boot partition, nothing to back up", std::string(name).c_str());
        continue;
      }
      // The install overwrites or removes this file: without its copy a rollback could not put it back.
      const std::string command = "/bin/cp -f " + oxn::ShellQuote(*source) + " " + oxn::ShellQuote(folder);
      if (ShellStatus(command) != 0) {
        OXN_LOG("fail to backup images. %s", command.c_str());
        return -1;
      }
      copies.push_back(*copy);
    }
  }
  // The copies must survive a power cut during the install that follows.
  for (const std::string& copy : copies) {
    if (!SyncPath(copy, false)) return -1;
  }
  return SyncPath(folder, true) ? 0 : -1;
}

int UPDTBootInstallPatch(BOOT_PATCH_INFO* table, int count, int smallUpdate) {
  if (table == nullptr || count < 0) return -1;
  const oxn::UpdaterState& st = oxn::State();
  {
    SYSTEM_VERSION_INFO sys{};
    PATCH_VERSION_INFO patch{};
    int code = 0;
    if (UPDTSysVersionGet("/", &sys, &code) < 0) {
      OXN_LOG("Failed to get sys (/) info");
      return code != 0 ? code : -1;
    }
    code = 0;
    if (UPDTPatchVersionGet(st.updateDir.c_str(), &patch, &code) < 0) {
      OXN_LOG("Failed to get patch (%s) info", st.updateDir.c_str());
      return code != 0 ? code : -1;
    }
  }
  if (NIMBBootMounted() != 1) return -1;
  TempList tempList;
  if (!tempList.Create()) return -1;
  RemoveStaged(table, count);

  // Select the list lines of the files to copy (the archive's list names a file as the archive
  // carries it, which is also the name it keeps on the partition), and sort the rows.
  std::vector<const BOOT_PATCH_INFO*> copies, removals;
  for (int i = 0; i < count; ++i) {
    const BOOT_PATCH_INFO& row = table[i];
    if (row.present == 0 || std::string_view(row.szPartName) == kChecksumList) continue;
    if (IsRemoval(row)) {
      removals.push_back(&row);
      continue;
    }
    if (smallUpdate == 0) {
      const std::string select = "/bin/grep -i " + oxn::ShellQuote(UPDTBootRowListPattern(row)) + " " + kChecksumList +
                                 " >> " + oxn::ShellQuote(tempList.path());
      if (ShellStatus(select) != 0) {
        OXN_LOG("Fail to get checksum. [%s]", select.c_str());
        return -1;
      }
      OXN_LOG("checksum generated by [%s]", select.c_str());
    }
    copies.push_back(&row);
  }

  // The smallest mixed window the room allows: every new file staged and synced beside its
  // target, then renamed into place one after the other; else copied in place.
  const bool staged = RoomForStaging(copies) && StageCopies(table, count, copies);
  if (staged ? !RenameStaged(copies) : !CopyInPlace(copies)) return -1;

  // Files that must not stay on the partition.
  for (const BOOT_PATCH_INFO* row : removals) {
    const auto path = Join(kBootMountPoint, row->szPatchName);
    if (!path) return -1;
    OXN_LOG("file [%s/%s] is being removed", kBootMountPoint, row->szPatchName);
    if (ShellStatus("/bin/rm -f " + oxn::ShellQuote(*path)) != 0) {
      OXN_LOG("fail to install patch.");
      return -1;
    }
    OXN_LOG("file [%s/%s] process done.", kBootMountPoint, row->szPatchName);
  }
  if (!SyncPath(kBootMountPoint, true)) return -1;

  if (smallUpdate == 0 && !ReplaceList(tempList.path())) return -1;

  const std::string sync = "/bin/sync";
  if (const int r = ShellStatus(sync); r != 0) {
    OXN_LOG("Cmd [%s] fail, ret = %d", sync.c_str(), r);
    return -1;
  }
  return 0;
}

int UPDTBootRestorePatch(BOOT_PATCH_INFO* table, int count) {
  if (table == nullptr || count < 0) {
    OXN_LOG("no boot image table to restore");
    return -1;
  }
  if (NIMBBootMounted() != 1) return -1;
  const std::string folder = BackupFolder();
  int overall = 0;
  for (int i = 0; i < count; ++i) {
    const BOOT_PATCH_INFO& row = table[i];
    if (row.present == 0) {
      OXN_LOG("Skip restoring [%s]", row.szPartName);
      continue;
    }
    for (const std::string_view name : PartNames(row)) {
      const std::string text(name);
      OXN_LOG("Restoring [%s]", text.c_str());
      const auto backup = Join(folder, name);
      const auto target = Join(kBootMountPoint, name);
      int result = -1;
      struct stat st {};
      if (!backup || !target) {
        result = -1;
      } else if (lstat(backup->c_str(), &st) == 0) {
        const std::string command = "/bin/cp -f " + oxn::ShellQuote(*backup) + " " + oxn::ShellQuote(*target);
        result = ShellStatus(command);
        OXN_LOG("Copying file [%s] as [%s], result[%d]", backup->c_str(), target->c_str(), result);
        if (result != 0) {
          // Once more on a clean slate: the failed copy's blocks are freed with its file.
          const int removed = unlink(target->c_str()) == 0 || errno == ENOENT ? 0 : -1;
          result = ShellStatus(command);
          OXN_LOG("Copying file [%s] as [%s] again after removing it (%d), result[%d]", backup->c_str(),
                  target->c_str(), removed, result);
        }
        if (result == 0 && !SyncPath(*target, false)) result = -1;
      } else {
        // The partition did not hold the file before the update. Already absent counts as removed
        // (the install removes some rows itself).
        result = unlink(target->c_str()) == 0 || errno == ENOENT ? 0 : -1;
        OXN_LOG("Removing file [%s], result[%d]", target->c_str(), result);
      }
      if (result != 0) {
        OXN_LOG("Restore [%s] fail, remove it from nimbboot", text.c_str());
        overall = -1;
      }
    }
  }
  if (!SyncPath(kBootMountPoint, true)) overall = -1;
  return overall;
}
