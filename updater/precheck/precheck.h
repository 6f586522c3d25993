// Update prechecks: upgrade path, space and the compatibility precheck for the user interface.
#pragma once

#include "updater/version.h"

// Reads the archive's VERSION into *patch and checks that the update fits the system.
// 0, or a result code that becomes the run's status.
[[nodiscard]] int CheckPackageSize(int networkInstall, PATCH_VERSION_INFO* patch);

// The pre-check mode (-p); its result becomes the exit status.
[[nodiscard]] int CheckPackageSizeFullVolume();

// Result codes of the upgrade-path check.
enum : int {
  UPDT_ERR_UPGRADE_BUILD = 10,   // the incoming build is not newer than the installed one
  UPDT_ERR_UPGRADE_MAJOR = 13,   // a major version is 1 or less
  UPDT_ERR_UPGRADE_STEP = 20,    // an intermediate release must be installed first
};

// Decides whether the incoming system may be installed over the installed one. 0 when it may;
// -1 with *code set otherwise (untouched after a bad-parameter failure). A stepping-stone
// refusal stores the user's sentence under "extramsg" in "/tmp/update.message"; success appends
// the transition to the update log.
[[nodiscard]] int CheckUpgradePath(const SYSTEM_VERSION_INFO* installed, const PATCH_VERSION_INFO* incoming,
                                   int networkInstall, int onMountedRoot, int* code);

// The user's sentence for an installed system too old for a direct update, or null when the
// installed build needs no intermediate release (build above 7320).
[[nodiscard]] const char* UpgradeSteppingStone(int oxnVersion, int buildnumber);

// The version of that intermediate release ("2.1", "4.3", "5.0", "5.2-5565" or "6.0-7321"), or
// null when none is needed.
[[nodiscard]] const char* UpgradeSteppingStoneVersion(int oxnVersion, int buildnumber);
