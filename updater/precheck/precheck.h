// Update prechecks: upgrade path, space and the compatibility precheck for the user interface.
#pragma once

#include <cstdint>
#include <string_view>

#include "updater/version.h"

// Result codes of the space checks.
enum : int {
  UPDT_ERR_MOUNT_ROOT = 5,  // the installed system's root partition could not be mounted
  UPDT_ERR_MODEL = 12,      // the archive was built for another model
  UPDT_ERR_NO_SPACE = 16,   // no room on the system partition or on the data volumes
};

// Reads the archive's VERSION into *patch and checks that the update fits the system: room on
// the system partition, the upgrade path, the model and, for installed builds up to 7277, room
// on an internal data volume; in a network install also the upgrade path against the system on
// disk ("/tmpRoot", unmounted again on every path). 0, or a result code that becomes the run's
// status. The two space refusals store the user's sentence under "extramsg".
[[nodiscard]] int CheckPackageSize(int networkInstall, PATCH_VERSION_INFO* patch);

// The data volume check: whether an internal volume under "/volume" (mounted read-write) has
// more than twice packageKiB free, or there is no internal volume at all. Logs its findings in
// the name of caller; a failure found on the volumes stores the user's sentence under
// "extramsg" when storeMessage is set. A failed enumeration is a failure too.
[[nodiscard]] bool UPDTDataVolumesHaveRoom(uint64_t packageKiB, const char* caller, bool storeMessage);

// 1 when the system partition holds extractsize + 10240 KiB, else 0 (also on a failed query).
[[nodiscard]] int CheckSystemPartitionSize(int64_t extractsize);

// 1 when a system partition of this many sectors has one of the two legacy sizes and the
// partition behind it starts beyond sector 1333331, else 0.
[[nodiscard]] int IsSystemPartitionResizeable(uint64_t sectors);

// Asks "/sbin/sfdisk -l -uS -N<partition> /dev/<disk>" (disk with or without "/dev/") for one
// partition: returns its size in 512-byte sectors and stores its start sector and its type;
// -1 on any failure (also a field that is not a number or does not fit 64 bits).
[[nodiscard]] int64_t RCPartitionConfigs(int partition, const char* disk, uint64_t* start, uint64_t* type);

// One partition line of sfdisk (up to its first NUL): device, start, end and sector count in
// decimal, type in hexadecimal, each followed by blanks or tabs. The sector count (start and
// type stored), or -1 when the line is not of that form or a number does not fit.
[[nodiscard]] int64_t UPDTPartitionLineParse(std::string_view line, uint64_t* start, uint64_t* type);

// The pre-check mode (-p), whose result becomes the exit status: 0 when nothing stands in the
// way, 62 when the user must read "/tmp/customized_reason" (a refusal, a warning, or a check that
// could not be made). The passive node of a running high-availability cluster answers 0 at once.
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
