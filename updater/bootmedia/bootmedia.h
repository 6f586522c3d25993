// Boot and firmware media: the boot image set, the flash stage, factory partition, BIOS and the
// backup of the boot files for system migration.
#pragma once

#include "updater/driver_state.h"

// One row of the boot image table.
struct BOOT_PATCH_INFO;

// The flash stage. Returns kContinue, or how the run ends (status and stage letter set in the
// driver state).
[[nodiscard]] oxn::StageEnd UPDTFlashUpdate();

// 0 when directory matches its checksum list, -1 otherwise.
[[nodiscard]] int NIMBBootVerifyPatch(const char* directory);
// Restores the present rows of the working boot table from the backup folder. 0 or -1.
[[nodiscard]] int UPDTBootRestorePatch(BOOT_PATCH_INFO* table, int count);
// The working boot table of the flash stage (null before the stage ran).
[[nodiscard]] BOOT_PATCH_INFO* UPDTBootWorkingTable();
inline constexpr int kBootPatchCount = 8;

[[nodiscard]] int UPDTFactoryUpdate();
[[nodiscard]] int UPDTBiosUpdate();  // -1 on failure
[[nodiscard]] int UPDTBackupImageForMigration();
