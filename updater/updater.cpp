// The update driver: command line, run-mode dispatch, the stages of the full update, the
// rollback and the failure epilogue.
#include "updater/updater.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <optional>
#include <string_view>

#include "ccc/ccc.h"
#include "lib/core/bootlock/boot_lock.h"
#include "lib/core/conf/conf.h"
#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/proc/proc.h"
#include "lib/core/posix/root_file.h"
#include "lib/core/posix/shell.h"
#include "lib/ha/ha.h"
#include "updater/bootmedia/bootmedia.h"
#include "updater/driver_state.h"
#include "updater/hooks/hooks.h"
#include "updater/install/install.h"
#include "updater/post/post.h"
#include "updater/precheck/precheck.h"
#include "updater/progress.h"
#include "updater/updater_util.h"
#include "updater/version.h"

namespace oxn {

namespace {

// getopt string: v, r, d, a, f, b, k and l take a value (the colon after them); h, g, x, s, p and
// i are flags.
constexpr const char* kOptions = "hgxspv:ir:d:a:f:b:k:l:";
constexpr const char* kNoFlashMarker = "noflashupdate";
constexpr const char* kManutil = "updater_manutil";
constexpr const char* kBackupFolder = "nimbb@ckup";
constexpr const char* kSasTool = "sas_fw_upgrade_tool";
constexpr const char* kNcqScript = "/usr/nimb/etc/rc.d/J30DisableNCQ.sh";
constexpr const char* kCongratulations =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";
constexpr size_t kPathMax = 4095;  // paths are formed in 4096-byte buffers

// Build year: the last blank-separated word of the build date.
std::string_view BuildYear() {
  const std::string_view date = __DATE__;
  return date.substr(date.rfind(' ') + 1);
}

void PrintUsage() {
  // The view's length is passed through %.*s, so printing does not rely on a terminator after the
  // view.
  std::printf("OXN updater, built %.*s\n", static_cast<int>(BuildYear().size()), BuildYear().data());
  static constexpr const char* kUsage[] = {
      "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
      " -g: for group update",
      " -v: specify an avaible volume for upgrade task.",
      " -x: decompress hda1.tgz to NimbUpgrade.tar, default to mv hda1.tgz to NimbUpgrade.tar.gz",
      " -d: specify an upd@ter path and check version of system on disk.",
      " -a: check the recover patch is available or not.",
      " -k: execute pre/post hook",
      " -f: update factory partition.",
      " -b: update bios.",
  };
  for (const char* line : kUsage) std::printf("%s\n", line);
  std::fflush(stdout);
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// "<dir>/<name>", or nothing (logged) when it would not fit a path buffer of limit + 1 bytes.
std::optional<std::string> JoinPath(std::string_view dir, std::string_view name, size_t limit = kPathMax) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path.append(dir).append("/").append(name);
  // limit counts characters without the terminator: with the default 4095, the result fits a
  // 4096-byte buffer.
  if (path.size() > limit) {
    OXN_LOG("path too long: %s/%s", std::string(dir).c_str(), std::string(name).c_str());
    return std::nullopt;
  }
  return path;
}

// Option errors that end the run with ('A', -21) and -1.
int OptionError() {
  // This is written as the final record because the run ends here.
  UPDTProgressSetFinal('A', -21);
  return -1;
}

// -b and -f: enter the directory named by the option's value.
bool EnterModeDirectory(const char* dir) {
  // errno is set by hand for the length refusal so the shared log line below reports it; a failing
  // chdir leaves its own errno.
  if (std::strlen(dir) > kUpdateDirMax) {
    errno = ENAMETOOLONG;
  } else if (chdir(dir) == 0) {
    State().updateDir = dir;
    return true;
  }
  const int err = errno;
  OXN_LOG("fail to chdir, errno = %d, %s", err, std::strerror(err));
  return false;
}

int BiosMode(const char* dir) {
  // Exit codes are 3 when the directory cannot be entered and 21 only when the BIOS update returns
  // -1; any other result counts as success.
  if (!EnterModeDirectory(dir)) return 3;
  if (UPDTBiosUpdate() == -1) {
    OXN_LOG("fail to upgrade BIOS");
    return 21;
  }
  return 0;
}

int FactoryMode(const char* dir) {
  if (!EnterModeDirectory(dir)) return 3;
  return UPDTFactoryUpdate();
}

int RecoverPatchCheck(const std::string& root) {
  const std::string dir = root + "/.nimb/patch";
  if (NIMBBootVerifyPatch(dir.c_str()) == 0) return 0;
  OXN_LOG("fail to verify recover patch at %s", dir.c_str());
  return -1;
}

// Declared ahead because its definition follows UpdaterMain, which calls it.
int SystemOnDiskCheck(const std::string& dir);

// ---- full update ----

// Small update: the archive must be built for the same model as the installed system.
bool SmallUpdateModelMatches() {
  SYSTEM_VERSION_INFO sys{};
  int code = 0;
  if (UPDTSysVersionGet("/", &sys, &code) < 0) return false;
  const auto path = JoinPath(State().updateDir, "VERSION");
  if (!path) return false;
  struct stat st {};
  // The VERSION file must be a nonempty regular file that its owner can read.
  if (stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IRUSR) == 0 || st.st_size == 0) {
    OXN_LOG("the file [%s] is not exist", path->c_str());
    return false;
  }
  char unique[129] = "";
  // 129 bytes hold the 128 compared characters plus the terminator; a read result below 1 counts
  // as failure.
  if (NLIBCFileGetKeyValue(path->c_str(), "unique", unique, sizeof(unique), 0) < 1) {
    OXN_LOG("Fail to Read Patch Unique");
    return false;
  }
  if (std::strncmp(sys.unique, unique, 128) != 0) {
    OXN_LOG("Org Unique = [%s], New Unique=[%s]", sys.unique, unique);
    return false;
  }
  return true;
}

StageEnd Analyze() {
  UpdaterState& st = State();
  // A full update (neither -r nor -g) checks the package size, a small update checks the model,
  // and a group update skips both.
  if (!st.smallUpdate && !st.groupUpdate) {
    const int r = CheckPackageSize(st.networkInstall ? 1 : 0, &st.patch);
    if (r != 0) {
      const int err = errno;
      OXN_LOG("fail to analyze, error = %d, %s", r, std::strerror(err));
      // Failures in this stage return kEpilogue, so FullUpdate neither rolls back nor removes the
      // backup folder.
      return FailWith(r, 'A', StageEnd::kEpilogue);
    }
  } else if (st.smallUpdate && !SmallUpdateModelMatches()) {
    OXN_LOG("fail to analyze smallupdate Unique");
    return FailWith(12, 'A', StageEnd::kEpilogue);
  }

  // Ccc preparation runs only when Ccc is configured and HA is not running; a nonzero mapped
  // status becomes the failure code.
  if (CccIsConfigured() != 0 && HAIsRunning() == 0) {
    const int mapped = CccUpgradePrepareStatus(CccUpgradePrepare());
    if (mapped != 0) {
      OXN_LOG("fail to analyze ccc, error = %d", mapped);
      return FailWith(mapped, 'A', StageEnd::kEpilogue);
    }
  }

  // The helper is optional: its path is limited to kUpdateDirMax, and a refusal or a failed run is
  // only logged, never failing the stage.
  if (const auto manutil = JoinPath(st.updateDir, kManutil, kUpdateDirMax); manutil && PathExists(*manutil)) {
    OXN_LOG("%s exist, execute %s", kManutil, kManutil);
    // Run as root only what nobody but root can have put or changed there.
    if (const ProgramTrust trust = CheckRootProgram(st.updateDir.c_str(), kManutil); trust != ProgramTrust::kTrusted) {
      OXN_LOG("refuse to run %s from %s: %s", kManutil, st.updateDir.c_str(), ProgramTrustText(trust));
      OXN_LOG("Fail to execute %s", kManutil);
    } else if (NLIBCProcExeclQuiet(manutil->c_str(), st.updateDir.c_str(), st.targetVolume.c_str()) != 0) {
      OXN_LOG("Fail to execute %s", kManutil);
    }
  }
  return StageEnd::kContinue;
}

void CopySasTool() {
  UpdaterState& st = State();
  const auto source = JoinPath(st.updateDir, kSasTool);
  const auto target = JoinPath(st.targetVolume, kSasTool);
  // Nothing happens unless the source is executable; the old target is removed first, and both
  // paths are shell-quoted for the copy.
  if (!source || !target || access(source->c_str(), X_OK) != 0) return;
  if (NLIBCProcExeclQuiet("/bin/rm", "-rf", target->c_str()) != 0) {
    OXN_LOG("remove %s fail [%m]", target->c_str());
  }
  const std::string command = "/bin/cp -rf " + ShellQuote(*source) + " " + ShellQuote(*target);
  if (UPDTExecute(command.c_str()) != 0) OXN_LOG("%s fail.", command.c_str());
}

// Steps after the flash stage up to the completion record.
StageEnd CopyAndComplete() {
  UpdaterState& st = State();
  st.stageLetter = 'C';
  UPDTProgressSet('C', 0);

  if (!st.groupUpdate) {
    // The migration backup runs when forced by -i or on a full update, and never on a plugbox; its
    // failure ends the run only on dual-head systems.
    if ((st.forceMigrationBackup || !st.smallUpdate) && NLIBCConfIsPlugbox() != 1) {
      if (UPDTBackupImageForMigration() != 0 && NLIBCConfSupportDualHead() == 1) {
        OXN_LOG("Failed to backup image");
        return FailWith(61, 'C', StageEnd::kRollback);
      }
    }
    // A failed install removes the copied upgrade files before the rollback puts the boot images
    // back.
    if (!st.smallUpdate && UPDTInstallSystemArchive() != 0) {
      UPDTRemoveUpgradeFiles();
      OXN_LOG("Fail to move/extract hda1 and packages!!");
      return FailWith(26, 'C', StageEnd::kRollback);
    }
  }
  if (st.smallUpdate) CopySasTool();

  UPDTProgressSet('C', 100);
  OXN_LOG("==== Finish updater post-action ====");
  UPDTDumpPgsql();

  // -s makes 'S' the final letter, otherwise it is 'R'; status 0 is what FullUpdate takes as
  // success.
  st.stageLetter = st.finalLetterS ? 'S' : 'R';
  UPDTProgressSet(st.stageLetter, 0);
  OXN_LOG("%s", kCongratulations);
  UPDTLog(kCongratulations);
  st.status = 0;
  return StageEnd::kContinue;
}

StageEnd RunStages() {
  UpdaterState& st = State();
  st.stageLetter = 'A';
  // The start directory is kept as a descriptor so FullUpdate can fchdir back. If it cannot be
  // opened, kEpilogueNoReenter sends FullUpdate straight to the epilogue, skipping rollback,
  // backup removal and the fchdir.
  st.startDir.reset(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!st.startDir) {
    const int err = errno;
    OXN_LOG("fail to open current directory. errno=%d, %s", err, std::strerror(err));
    return FailWith(1, 'A', StageEnd::kEpilogueNoReenter);
  }
  if (!EnterUpdateDirectory()) return FailWith(3, 'A', StageEnd::kEpilogue);

  if (const StageEnd end = Analyze(); end != StageEnd::kContinue) return end;

  // A marker file in the update directory skips the flash; skipFlash then also makes Rollback
  // return without restoring.
  const auto marker = JoinPath(st.updateDir, kNoFlashMarker);
  if (marker && PathExists(*marker)) {
    OXN_LOG("==== Skip flash update ====");
    st.skipFlash = true;
  } else if (const StageEnd end = UPDTFlashUpdate(); end != StageEnd::kContinue) {
    return end;
  }
  return CopyAndComplete();
}

void RemoveBackupFolder() {
  const auto path = JoinPath(State().targetVolume, kBackupFolder);
  if (!path) return;
  const int r = NLIBCProcExeclQuiet("/bin/rm", "-rf", path->c_str());
  if (r != 0) OXN_LOG("fail to remove %s [%d]", path->c_str(), r);
}

// Puts the old boot images back and removes the copied files. Returns kContinue when the
// run goes on with the removal of the backup folder, kEpilogue when the backup folder must stay
// (the boot partition could not be mounted, or some old images could not be put back: the
// folder then holds the only copy of them).
StageEnd Rollback() {
  UpdaterState& st = State();
  // A skipped flash or a group update has nothing to restore here.
  if (st.skipFlash || st.groupUpdate) return StageEnd::kContinue;
  if (NIMBBoot2Mount() != 0) {
    OXN_LOG("fail to rollback flash (mount)");
    return StageEnd::kEpilogue;
  }
  const bool restored = UPDTBootRestorePatch(UPDTBootWorkingTable(), kBootPatchCount) == 0;
  if (!restored) OXN_LOG("fail to rollback flash (restore)");
  // The unmount and file removal still run after a failed restore, so the partition is not left
  // mounted.
  if (NIMBBoot2Umount() != 0) OXN_LOG("fail to rollback flash (unmount)");
  UPDTRemoveUpgradeFiles();
  if (!restored) {
    OXN_LOG("keep %s/%s: it holds the boot files that could not be restored", st.targetVolume.c_str(),
            kBackupFolder);
    return StageEnd::kEpilogue;
  }
  return StageEnd::kContinue;
}

int FailureEpilogue() {
  UpdaterState& st = State();
  UPDTResetServiceReason();
  char text[64];
  std::snprintf(text, sizeof(text), "Failed to accomplish the update! (errno = %d)", st.status);
  OXN_LOG("%s", text);
  UPDTLog(text);
  // The progress value is the negated status: status 26 in stage 'C' gives the final record
  // "C:-26".
  UPDTProgressSetFinal(st.stageLetter, -st.status);
  return st.status;
}

int FullUpdate() {
  UpdaterState& st = State();
  StageEnd end = RunStages();
  if (end == StageEnd::kEpilogueNoReenter) return FailureEpilogue();
  // Only kContinue, after success or a good rollback, removes the backup folder; kEpilogue keeps
  // it.
  if (end == StageEnd::kRollback) end = Rollback();
  if (end != StageEnd::kEpilogue) RemoveBackupFolder();

  // Returning to the start directory is required: if it fails, even a finished update ends with
  // status 2.
  if (fchdir(st.startDir.get()) != 0) st.status = 2;
  st.startDir.reset();
  if (st.status == 0) {
    UPDTProgressSetFinal(st.stageLetter, 0);
    return 0;
  }
  return FailureEpilogue();
}

// Copies a volume or directory value into the target volume, refusing values that do not fit.
bool SetTargetVolume(const char* value) {
  if (std::strlen(value) > kTargetVolumeMax) return false;
  State().targetVolume = value;
  return true;
}

}  // namespace

UpdaterState& State() {
  // A function-local static: every caller shares one state, built on the first call.
  static UpdaterState state;
  return state;
}

StageEnd FailWith(int status, char letter, StageEnd end) {
  State().status = status;
  State().stageLetter = letter;
  return end;
}

bool EnterUpdateDirectory() {
  UpdaterState& st = State();
  std::string dir;
  // The update directory is the program's own directory, so "/opt/u/updater" gives "/opt/u"; with
  // no slash in argv[0], it is the target volume's upd@te.
  if (const auto slash = st.argv0.rfind('/'); slash != std::string::npos) {
    // A program in "/" ("/updater") lives in "/": the cut alone would leave an empty path.
    dir.assign(st.argv0, 0, slash == 0 ? 1 : slash);
  } else {
    dir = st.targetVolume;
    dir += "/upd@te";
  }
  // errno is preset so a too-long path logs ENAMETOOLONG; a failing chdir or getcwd overwrites it.
  errno = ENAMETOOLONG;
  if (dir.size() <= kUpdateDirMax && chdir(dir.c_str()) == 0) {
    char cwd[kUpdateDirMax + 1];
    // updateDir takes the resolved working directory, not the text of dir.
    if (getcwd(cwd, sizeof(cwd)) != nullptr) {
      st.updateDir = cwd;
      return true;
    }
  }
  const int err = errno;
  OXN_LOG("fail to chdir, errno = %d, %s", err, std::strerror(err));
  return false;
}

int UpdaterMain(int argc, char** argv) {
  UpdaterState& st = State();
  st.emmcBoot = NLIBCConfIsYes("support_emmc_boot") == 1;
  OXN_LOG("Start of the updater...");
  UPDTLog("Start of the update...");
  // argv0 is kept for EnterUpdateDirectory; an empty argv gives "", which sends it to the target
  // volume.
  st.argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "";

  bool precheck = false;
  int hookKind = -1;  // 1 pre, 0 post
  bool diskCheck = false;
  bool recoverCheck = false;
  std::string recoverRoot;

  // Resetting optind to 1 makes getopt start from the first argument even if it was used before;
  // opterr 1 keeps getopt's own message for bad options.
  opterr = 1;
  optind = 1;
  for (int opt; (opt = getopt(argc, argv, kOptions)) != -1;) {
    switch (opt) {
      case 'h':
        PrintUsage();
        return 0;
      case 'g':
        st.groupUpdate = true;
        // On eMMC boot a group update targets /tmp; between -g and -v, whichever comes later sets
        // the target volume.
        if (st.emmcBoot) st.targetVolume = "/tmp";
        break;
      case 'x':
        st.forceDecompress = true;
        break;
      case 's':
        st.finalLetterS = true;
        break;
      case 'p':
        precheck = true;  // it works in the update directory formed from argv[0], as the full update does
        break;
      case 'i':
        st.forceMigrationBackup = true;
        break;
      case 'v':
        if (!SetTargetVolume(optarg)) {
          OXN_LOG("updater: invalid option for -v [mount_point]");
          return OptionError();
        }
        break;
      case 'r':
        st.smallUpdate = true;
        if (!SetTargetVolume(optarg)) {
          OXN_LOG("updater: invalid option [%c]", opt);
          return OptionError();
        }
        break;
      case 'd':
        diskCheck = true;
        if (!SetTargetVolume(optarg)) {
          OXN_LOG("updater: invalid option [%c]", opt);
          return OptionError();
        }
        break;
      case 'a':
        // -a refuses a long value with -1 and writes no progress record, unlike -v, -r and -d.
        if (std::strlen(optarg) > kTargetVolumeMax) {
          OXN_LOG("updater: invalid option for -a [root_mount_point]");
          return -1;
        }
        recoverCheck = true;
        recoverRoot = optarg;
        break;
      // -f and -b return at once: later options are not parsed and none of the dispatch below
      // runs.
      case 'f':
        return FactoryMode(optarg);
      case 'b':
        return BiosMode(optarg);
      case 'k':
        if (std::strcmp(optarg, "pre") == 0) {
          hookKind = 1;
        } else if (std::strcmp(optarg, "post") == 0) {
          hookKind = 0;
        } else {
          OXN_LOG("updater: invalid option for -k [pre/post]");
          return OptionError();
        }
        break;
      case 'l':
        // An empty value keeps the current language; a longer one is cut to kLanguageMax
        // characters.
        if (optarg[0] != '\0') st.language = std::string(optarg).substr(0, kLanguageMax);
        break;
      // A missing value for -d or -a returns -1 with no progress record; every other case ends
      // through OptionError.
      default:  // '?': unknown option or missing value (getopt put the option in optopt)
        if (optopt == 'v') {
          OXN_LOG("updater: invalid option for -v [mount_point]");
        } else if (optopt == 'd') {
          OXN_LOG("updater: invalid option for -r [mount_point]");
          return -1;
        } else if (optopt == 'a') {
          OXN_LOG("updater: invalid option for -a [root_mount_point]");
          return -1;
        } else {
          OXN_LOG("updater: invalid option [%c]", optopt);
        }
        return OptionError();
    }
  }

  // No /initrd means a network install, which also makes the dispatch below ignore -p and -k.
  st.networkInstall = !PathExists("/initrd");
  if (st.networkInstall && PathExists(kNcqScript)) {
    if (ShellExitCode(ShellQuote(kNcqScript).c_str()) == 0) OXN_LOG("Disable NCQ done");
  }

  // Modes are tried in a fixed order: -d, -a, network install, -p, -k, and otherwise the full
  // update.
  if (diskCheck) {
    if (!st.networkInstall) {
      OXN_LOG("Bad parameters: is network install: %d", 0);
      return -1;
    }
    return SystemOnDiskCheck(st.targetVolume);
  }
  if (recoverCheck) return RecoverPatchCheck(recoverRoot);
  if (st.networkInstall) return FullUpdate();
  if (precheck) return CheckPackageSizeFullVolume();
  if (hookKind >= 0) return RunHooks(hookKind);
  return FullUpdate();
}

namespace {

// -d: may the archive in dir be installed over the system on the disk?
int SystemOnDiskCheck(const std::string& dir) {
  char device[32] = "";
  int status = 0;
  // Status is 5 when the root device cannot be found or mounted; the unmount below is attempted
  // either way.
  if (NIMBDiskSysDevicePathGet(device, sizeof(device)) != 0 || UPDTMountRoot(device) != 0) {
    OXN_LOG("fail to mount root partition at %s", kMountRootPath);
    status = 5;
  } else {
    SYSTEM_VERSION_INFO installed{};
    int code = 0;
    // A disk without a readable installed system has nothing to compare with.
    if (UPDTSysVersionGet(kMountRootPath, &installed, &code) == 0) {
      PATCH_VERSION_INFO incoming{};
      if (UPDTPatchVersionGet(dir.c_str(), &incoming, &code) != 0 ||
          CheckUpgradePath(&installed, &incoming, State().networkInstall ? 1 : 0, 1, &code) != 0) {
        status = code;
      }
    }
  }
  (void)UPDTUmount(kMountRootPath);
  return status;
}

}  // namespace

}  // namespace oxn
