// The flash stage of the full update: old network-tool archives off the boot partition, the
// archive's bootloader script, the boot image set installed and verified with retries, then the
// factory partition and the BIOS; and the removal of one file from boot partition 2.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/core/bootlock/boot_lock.h"
#include "lib/core/error/error.h"
#include "lib/core/posix/root_file.h"
#include "lib/core/posix/shell.h"
#include "updater/bootmedia/bootmedia.h"
#include "updater/driver_state.h"
#include "updater/progress.h"

namespace {

using oxn::StageEnd;

constexpr const char* kBootloaderScript = "uboot_do_upd.sh";
constexpr const char* kFactoryMarker = ".update_nimbboot1";
constexpr int kVerifyAttempts = 5;
constexpr unsigned kSettleSeconds = 5;  // between unmounting and mounting again for the check

bool Exists(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0;
}

void LockBootPartition() {
  if (NIMBBoot2Umount() != 0) OXN_LOG("fail to lock boot partition");
}

// The archive's bootloader script, run when it carries one; only a shell that cannot be started
// counts, the script's own exit status does not.
bool RunBootloaderScript() {
  if (!Exists(kBootloaderScript)) {
    OXN_LOG("%s(%d): Skip bootloader update, no %s exists", "NIMBRedBootUpdCheckAndApply", __LINE__,
            kBootloaderScript);
    return true;
  }
  if (const oxn::ProgramTrust trust = oxn::CheckRootProgram(oxn::State().updateDir.c_str(), kBootloaderScript);
      trust != oxn::ProgramTrust::kTrusted) {
    OXN_LOG("refuse to run %s from %s: %s", kBootloaderScript, oxn::State().updateDir.c_str(),
            oxn::ProgramTrustText(trust));
    return false;
  }
  const std::string command =
      std::string("/bin/sh ") + kBootloaderScript + (oxn::State().groupUpdate ? " -g" : "");
  if (std::system(command.c_str()) == -1) {
    OXN_LOG("%s(%d):Execute %s Error", "NIMBRedBootUpdCheckAndApply", __LINE__, command.c_str());
    return false;
  }
  return true;
}

// Steps 11 and 12: install and verify, at most five times. kContinue with the partition locked.
StageEnd InstallAndVerify(BOOT_PATCH_INFO* table) {
  const oxn::UpdaterState& st = oxn::State();
  for (int retry = 0;;) {
    if (UPDTBootInstallPatch(table, kBootPatchCount, st.smallUpdate ? 1 : 0) != 0) {
      OXN_LOG("failed to install images");
      if (!st.groupUpdate) (void)UPDTBootRestorePatch(table, kBootPatchCount);
      LockBootPartition();
      return oxn::FailWith(16, 'P', StageEnd::kEpilogue);
    }
    UPDTProgressSet('P', 60);
    if (st.smallUpdate) break;

    // Check what really reached the partition, not what the page cache holds.
    LockBootPartition();
    sleep(kSettleSeconds);
    if (NIMBBoot2Mount() != 0) {
      OXN_LOG("fail to unlock boot partition");
      // New images may be in place with the old system: outside a group update put the old ones
      // back (the rollback mounts the partition again).
      return oxn::FailWith(21, 'P', st.groupUpdate ? StageEnd::kEpilogue : StageEnd::kRollback);
    }
    if (NIMBBootVerifyPatch(kBootMountPoint) == 0) break;

    OXN_LOG("failed to verify images, retry %d", retry);
    if (st.groupUpdate) {
      LockBootPartition();
      return oxn::FailWith(21, 'P', StageEnd::kEpilogue);
    }
    if (++retry == kVerifyAttempts) {
      LockBootPartition();
      return oxn::FailWith(21, 'P', StageEnd::kRollback);
    }
  }
  UPDTProgressSet('P', 70);
  LockBootPartition();
  return StageEnd::kContinue;
}

// Step 4: the working directory anchored again at the update directory recorded at the start.
StageEnd ReanchorWorkingDirectory() {
  oxn::UpdaterState& st = oxn::State();
  oxn::UniqueFd here(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!here) {
    const int err = errno;
    OXN_LOG("fail to open current directory. errno=%d, %s", err, std::strerror(err));
    return oxn::FailWith(1, 'A', StageEnd::kEpilogueNoReenter);
  }
  st.startDir = std::move(here);  // closes the handle it replaces
  // The absolute path, not argv[0] again: a relative command word would be resolved against the
  // update directory itself.
  if (chdir(st.updateDir.c_str()) != 0) {
    const int err = errno;
    OXN_LOG("fail to chdir, errno = %d, %s", err, std::strerror(err));
    return oxn::FailWith(3, 'A', StageEnd::kEpilogue);
  }
  char cwd[oxn::kUpdateDirMax + 1];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) {
    const int err = errno;
    OXN_LOG("fail to chdir, errno = %d, %s", err, std::strerror(err));
    return oxn::FailWith(3, 'A', StageEnd::kEpilogue);
  }
  st.updateDir = cwd;
  return StageEnd::kContinue;
}

}  // namespace

std::span<const char* const> UPDTBootOldToolArchives() {
  static constexpr const char* kNames[] = {"i211Tools.tgz", "i211-tools.txz", "realtek-r8168-pg-tools.txz"};
  return kNames;
}

int UPDTBootRemoveFile(const char* name) {
  if (name == nullptr) return -1;
  int result = 0;
  if (NIMBBoot2Mount() != 0) {
    OXN_LOG("Failed to mount boot partition");
    result = -1;
  } else if (NIMBBootMounted() != 1) {
    result = -1;
  } else {
    const std::string path = std::string(kBootMountPoint) + "/" + name;
    struct stat st {};
    if (path.size() > 4095) {
      OXN_LOG("path too long: %s", path.c_str());
      result = -1;
    } else if (lstat(path.c_str(), &st) == 0) {
      result = std::system(("/bin/rm -f " + oxn::ShellQuote(path)).c_str());
      if (result != -1 && WIFEXITED(result) && WEXITSTATUS(result) != 0) {
        OXN_LOG("Failed to remove file:%s, Err[%d]", path.c_str(), WEXITSTATUS(result));
      }
    }
  }
  (void)NIMBBoot2Umount();
  return result;
}

StageEnd UPDTFlashUpdate() {
  oxn::UpdaterState& st = oxn::State();
  OXN_LOG("==== Start flash update ====");
  OXN_LOG("This is X86 platform");

  for (const char* name : UPDTBootOldToolArchives()) {
    if (UPDTBootRemoveFile(name) < 0) return oxn::FailWith(21, 'A', StageEnd::kEpilogue);
  }

  BOOT_PATCH_INFO* table = UPDTBootNewWorkingTable();
  OXN_LOG("The NimbBoot partitions exist.");

  if (const StageEnd end = ReanchorWorkingDirectory(); end != StageEnd::kContinue) return end;

  UPDTProgressSet('A', 10);
  st.stageLetter = 'P';
  UPDTProgressSet('P', 0);

  if (!RunBootloaderScript()) {
    OXN_LOG("fail to check if the uboot update is needed");
    return oxn::FailWith(19, 'P', StageEnd::kEpilogue);
  }

  if (NIMBBoot2Mount() != 0) {
    OXN_LOG("fail to unlock boot partition");
    return oxn::FailWith(21, 'P', StageEnd::kEpilogue);
  }
  UPDTProgressSet('P', 10);
  if (NIMBBootInitPatch(table, kBootPatchCount) != 0) {
    OXN_LOG("fail to initialize patch info");
    LockBootPartition();
    return oxn::FailWith(19, 'P', StageEnd::kEpilogue);
  }
  UPDTProgressSet('P', 30);
  if (!st.groupUpdate && UPDTBootBackupPatch(table, kBootPatchCount) != 0) {
    OXN_LOG("failed to backup images");
    LockBootPartition();
    return oxn::FailWith(15, 'P', StageEnd::kEpilogue);
  }
  UPDTProgressSet('P', 40);
  if (const StageEnd end = InstallAndVerify(table); end != StageEnd::kContinue) return end;

  UPDTProgressSet('P', 80);
  if (UPDTFactoryUpdate() != 0) {
    OXN_LOG("fail to upgrade factory partition");
    return oxn::FailWith(21, 'P', StageEnd::kRollback);
  }
  if (st.groupUpdate && Exists(kFactoryMarker) && UPDTFactorySpecialUpdate() != 0) {
    return oxn::FailWith(21, 'P', StageEnd::kRollback);
  }
  if (UPDTBiosUpdate() == -1) {
    OXN_LOG("fail to upgrade BIOS");
    return oxn::FailWith(21, 'P', StageEnd::kRollback);
  }
  UPDTProgressSet('P', 100);
  OXN_LOG("==== Finish flash update ====");
  st.skipFlash = false;
  return StageEnd::kContinue;
}
