// The run's process-wide state, owned by the driver and read by the stages.
#pragma once

#include <string>

#include "lib/core/posix/fd.h"
#include "updater/version.h"

namespace oxn {

inline constexpr size_t kTargetVolumeMax = 31;  // characters
inline constexpr size_t kUpdateDirMax = 255;
inline constexpr size_t kLanguageMax = 7;

// Exit paths of a stage that ends the run.
enum class StageEnd {
  kContinue,           // the stage finished; the run goes on
  kEpilogue,           // re-enter the start directory, then the failure epilogue
  kEpilogueNoReenter,  // the failure epilogue at once (no start directory handle)
  kRollback,           // restore the boot images and remove the copied files first
};

struct UpdaterState {
  std::string targetVolume = "/volume1";
  std::string updateDir;
  std::string language = "enu";
  std::string argv0;
  bool groupUpdate = false;
  bool networkInstall = false;
  bool emmcBoot = false;
  bool smallUpdate = false;
  bool forceDecompress = false;
  bool forceMigrationBackup = false;
  bool finalLetterS = false;
  bool skipFlash = false;
  char stageLetter = 'A';
  int status = 0;
  UniqueFd startDir;
  PATCH_VERSION_INFO patch{};
};

// The single instance of the run's state.
[[nodiscard]] UpdaterState& State();

// Sets the status and the stage letter of a failing step and returns how the run ends.
StageEnd FailWith(int status, char letter, StageEnd end);

// Forms the update directory from the program's command word (its directory, or
// "<target volume>/upd@te" when the word has no '/'), enters it and records its absolute path.
// Logs and returns false on failure (errno set).
[[nodiscard]] bool EnterUpdateDirectory();

}  // namespace oxn
