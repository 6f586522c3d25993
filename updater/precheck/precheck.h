// Update prechecks: upgrade path, space and the compatibility precheck for the user interface.
#pragma once

#include "updater/version.h"

// Reads the archive's VERSION into *patch and checks that the update fits the system.
// 0, or a result code that becomes the run's status.
[[nodiscard]] int CheckPackageSize(int networkInstall, PATCH_VERSION_INFO* patch);

// The pre-check mode (-p); its result becomes the exit status.
[[nodiscard]] int CheckPackageSizeFullVolume();
