// Boot and firmware media: the boot image set, the flash stage, factory partition, BIOS and the
// backup of the boot files for system migration.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "updater/driver_state.h"

// One row of the boot image table.
struct BOOT_PATCH_INFO {
  const char* szPartName;   // name on the boot partition and in the backup folder
  const char* szPatchName;  // name in the update directory (and of the installed copy)
  std::uint64_t size;       // allocated bytes of the new file, else of the partition's file; 0 for neither
  int present;              // the update directory holds szPatchName
  int required;             // every update must carry the file
};

inline constexpr int kBootPatchCount = 8;
inline constexpr const char* kBootBackupFolder = "nimbb@ckup";  // in the target volume
// Suffix of a new file staged beside its target on the partition; the install removes every
// "<szPatchName><suffix>" (of this run, or left by a killed one) before it stages.
inline constexpr const char* kBootStagedSuffix = ".oxn-new";

// The constant eight-row boot image table (present and size 0), in its order.
[[nodiscard]] std::span<const BOOT_PATCH_INFO, kBootPatchCount> UPDTBootPatchTable();
// Whether the install removes the row's file from the partition instead of copying it there
// ("updater", "VERSION", and "hda1.tgz" on a model without eMMC boot).
[[nodiscard]] bool UPDTBootRowIsRemoval(const BOOT_PATCH_INFO& row, bool emmcBoot);
// The pattern that selects the row's lines of the archive's checksum list for the partition's
// list ("/bin/grep -i PATTERN checksum.nimb": a case-insensitive basic regular expression).
[[nodiscard]] const char* UPDTBootRowListPattern(const BOOT_PATCH_INFO& row);

// The names of a row on the partition and in the backup folder, in the order they are backed up
// and restored: the archive's name, then (row 3) the older name that a partition may hold.
[[nodiscard]] std::vector<std::string_view> UPDTBootRowPartNames(const BOOT_PATCH_INFO& row);
// The old network-tool archives that the flash stage removes from boot partition 2 first.
[[nodiscard]] std::span<const char* const> UPDTBootOldToolArchives();

// The flash stage. Returns kContinue, or how the run ends (status and stage letter set in the
// driver state).
[[nodiscard]] oxn::StageEnd UPDTFlashUpdate();
// Removes one file from boot partition 2: 0 when it is absent or removed, -1 when the partition
// cannot be mounted or the shell cannot be run, else the raw wait status of the remove command.
[[nodiscard]] int UPDTBootRemoveFile(const char* name);

// The operations on the working boot table below work on boot partition 2 mounted at
// "/tmp/bootmnt", with the update directory as working directory.
// Fills present and size of every row. 0, or -1 (a required file missing from the archive).
[[nodiscard]] int NIMBBootInitPatch(BOOT_PATCH_INFO* table, int count);
// Copies the partition's files of the present rows into the backup folder. 0, or -1 when the
// folder cannot be created or a file that the partition holds cannot be backed up.
[[nodiscard]] int UPDTBootBackupPatch(BOOT_PATCH_INFO* table, int count);
// Installs the present rows and rebuilds the partition's checksum list (kept in a small update).
// 0, -1 on a failed step, or the result code of a version reader.
[[nodiscard]] int UPDTBootInstallPatch(BOOT_PATCH_INFO* table, int count, int smallUpdate);
// Restores the present rows from the backup folder; a row without a backup is removed. 0 when
// every row was restored, -1 otherwise.
[[nodiscard]] int UPDTBootRestorePatch(BOOT_PATCH_INFO* table, int count);
// 0 when directory matches its checksum list, -1 otherwise.
[[nodiscard]] int NIMBBootVerifyPatch(const char* directory);
// The working boot table of the flash stage (null before the stage made it).
[[nodiscard]] BOOT_PATCH_INFO* UPDTBootWorkingTable();
// Makes the working table a fresh copy of the constant eight-row table and returns it.
[[nodiscard]] BOOT_PATCH_INFO* UPDTBootNewWorkingTable();

// Factory partition (boot partition 1): the per-model decision (no model needs an update), and
// the copy of the archive's ram disk, kernel and loader configuration that a group update asks
// for. 0, or -1 after five failed attempts.
[[nodiscard]] int UPDTFactoryUpdate();
[[nodiscard]] int UPDTFactorySpecialUpdate();
[[nodiscard]] int UPDTBiosUpdate();  // -1 on failure
[[nodiscard]] int UPDTBackupImageForMigration();
