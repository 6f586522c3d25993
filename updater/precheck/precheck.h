// Update prechecks: upgrade path, space and the compatibility precheck for the user interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "updater/version.h"

// Result codes of the space checks.
enum : int {
  UPDT_ERR_MOUNT_ROOT = 5,  // the installed system's root partition could not be mounted
  UPDT_ERR_MODEL = 12,      // the archive was built for another model
  UPDT_ERR_NO_SPACE = 16,   // no room on the system partition or on the data volumes
};

// What the upgrade-path check decided, before anything is stored.
struct UpgradePathVerdict {
  int result = -1;             // 0: the update may go on; -1: refused or bad parameters
  bool badParameters = false;  // a null argument: code stays as the caller set it
  int code = 0;                // the status of a refusal
  std::string extramsg;        // the user's sentence stored under "extramsg" (empty: none)
  std::string logLine;         // the update-log line of a success
};

// What the system partition check found.
struct SystemPartitionFinding {
  bool fits = false;          // the partition holds requiredKiB
  bool measured = false;      // its capacity could be found
  uint64_t capacityKiB = 0;   // when measured
  uint64_t requiredKiB = 0;   // extractsize + 10240
};

// What the data volume check found.
struct VolumeRoomFinding {
  bool room = false;
  uint64_t needKiB = 0;       // more than this much must be free (twice the packages' size)
  std::string sentence;       // the user's sentence of a failure found on the volumes
};

// What CheckPackageSize's steps before the system on disk found; nothing of it stored yet.
struct PackageSizeEvaluation {
  int code = 0;                     // 0, or the status the analysis ends with
  std::string extramsg;             // the user's sentence for "extramsg" of a refusal (empty: none)
  bool patchRead = false;
  PATCH_VERSION_INFO patch{};       // the archive's VERSION as read
  bool installedRead = false;
  SYSTEM_VERSION_INFO installed{};  // the installed system's version
  std::optional<SystemPartitionFinding> systemPartition;
  std::optional<UpgradePathVerdict> upgradePath;
  std::optional<bool> modelMatches;
  std::optional<VolumeRoomFinding> volumes;  // only for installed builds up to 7277
  // A network install whose earlier steps passed: the system on disk must still be compared,
  // which needs the root partition mounted at "/tmpRoot".
  bool systemOnDiskPending = false;
};

// Steps 1-6 of CheckPackageSize without acting: reads, queries and decides only.
[[nodiscard]] PackageSizeEvaluation EvaluatePackageSize(int networkInstall);

// Reads the archive's VERSION into *patch and checks that the update fits the system: room on
// the system partition, the upgrade path, the model and, for installed builds up to 7277, room
// on an internal data volume; in a network install also the upgrade path against the system on
// disk ("/tmpRoot", unmounted again on every path). 0, or a result code that becomes the run's
// status. The two space refusals store the user's sentence under "extramsg".
[[nodiscard]] int CheckPackageSize(int networkInstall, PATCH_VERSION_INFO* patch);

// The data volume check: whether an internal volume under "/volume" (mounted read-write) has
// more than twice packageKiB free, or there is no internal volume at all. Logs its findings in
// the name of caller; a failure found on the volumes gives the user's sentence in *sentence
// (when not null; the caller stores it). A failed enumeration is a failure too.
[[nodiscard]] bool UPDTDataVolumesHaveRoom(uint64_t packageKiB, const char* caller, std::string* sentence);

// 1 when the system partition holds extractsize + 10240 KiB, else 0 (also on a failed query).
[[nodiscard]] int CheckSystemPartitionSize(int64_t extractsize);
// The same with what was found.
[[nodiscard]] SystemPartitionFinding EvaluateSystemPartition(int64_t extractsize);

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

// What the pre-check found, before anything is written or removed.
struct PrecheckFindings {
  int result = 0;                // 0 or 62
  bool passiveNode = false;      // passive node of a running cluster: nothing is done at all
  bool removeReasonFile = false;  // the run removes the reason file first
  // The keys set in the reason file, in order (a key set again keeps its place).
  std::vector<std::pair<std::string, std::string>> reasonSets;
  std::string blockingCheck;     // the check that ended the run with 62 ("" when none did)
  std::string blockingText;      // its reason text ("" when it gave none)
  std::vector<std::pair<std::string, std::string>> warnings;  // kind, text: of the warning stage
  // Another user's "/tmp/.skip_dr_upgrade_check" that the run removes.
  std::vector<std::string> foreignMarkers;
};

// The pre-check's evaluation: every read and decision of CheckPackageSizeFullVolume.
[[nodiscard]] PrecheckFindings EvaluatePrecheck();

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
// The decision of CheckUpgradePath, nothing stored.
[[nodiscard]] UpgradePathVerdict EvaluateUpgradePath(const SYSTEM_VERSION_INFO* installed,
                                                     const PATCH_VERSION_INFO* incoming, int networkInstall,
                                                     int onMountedRoot);
// Stores what a verdict asks for: its "extramsg" sentence, the update-log line of a success.
void ApplyUpgradePathVerdict(const UpgradePathVerdict& verdict);

// The user's sentence for an installed system too old for a direct update, or null when the
// installed build needs no intermediate release (build above 7320).
[[nodiscard]] const char* UpgradeSteppingStone(int oxnVersion, int buildnumber);

// The version of that intermediate release ("2.1", "4.3", "5.0", "5.2-5565" or "6.0-7321"), or
// null when none is needed.
[[nodiscard]] const char* UpgradeSteppingStoneVersion(int oxnVersion, int buildnumber);
