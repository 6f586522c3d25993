// The cluster checks and actions of an update: the hard and soft prechecks, the preparation
// of the cluster for an incompatible upgrade (or the guests' shutdown when none is needed),
// and the rollback of that preparation; each runs the package's tools.
#include <optional>

#include "ccc/ccc.h"
#include "ccc/ccc_internal.h"
#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/proc/proc.h"

namespace {

using namespace oxn::ccc;

bool Exists(const char* tool) { return NLIBCFileIsRegular(tool) == 1; }

// The version step shared by the checks and the preparation. With the force marker the
// incompatible path is taken without comparing; *result holds CccCompareVersion's answer.
enum class Compat { kCompatible, kIncompatible, kFailed };

// When the force marker is present, *result is not written, so callers start it at 0 and log that
// value on failure.
Compat CompareUnlessForced(int* result) {
  if (ForceIncompatible()) return Compat::kIncompatible;
  *result = CccCompareVersion();
  if (*result == 0) return Compat::kCompatible;
  // CccCompareVersion gives 0, 2 or 1, so only 1 (installed version unreadable) becomes kFailed.
  return *result == 2 ? Compat::kIncompatible : Compat::kFailed;
}

// The start both prechecks share: a cluster already upgrading incompatibly passes, and so do
// compatible versions; a failed comparison fails. Empty when the versions are incompatible and
// the cluster itself must be asked.
std::optional<int> PrecheckVerdict(const char* phase) {
  // The marker is tested before any version comparison, so an upgrade already under way passes
  // without reading the version files.
  if (CccIsIncompatibleUpgrading() == 1) {
    OXN_LOG("Cluster is already under incompatible upgrading during %s", phase);
    return 0;
  }
  int compared = 0;
  switch (CompareUnlessForced(&compared)) {
    case Compat::kCompatible:
      return 0;
    case Compat::kFailed:
      OXN_LOG("Failed to check compatible version [%d]", compared);
      return -1;
    case Compat::kIncompatible:
      break;
  }
  return std::nullopt;
}

}  // namespace

// A single host or an old package passes on cluster size alone; any other known size must also
// prove that every virtual machine is stopped.
int CccPreHardCheck() {
  OXN_LOG("CCC host upgrade pre-hardchecking...");
  if (const auto verdict = PrecheckVerdict("pre-hardcheck")) return *verdict;
  OXN_LOG("New version OXN is INCOMPATIBLE");
  if (Exists(kClusterTool)) {
    const int size = NLIBCProcExeclQuiet(kClusterTool, "--cluster-size");
    if (size == kSingleHost) return 0;
    if (size == kPackageTooOld) {
      OXN_LOG("Old package version, skip check cluster size");
      return 0;
    }
    if (size == kSizeUnknown) {
      OXN_LOG("Failed to check cluster size");
      return -1;
    }
    OXN_LOG("Cluster has %d member, need to check all vm stop", size);
  }
  // Reached with the tool missing only when the size block above was skipped; without the tool
  // nothing can be asked.
  if (!Exists(kClusterTool)) return -1;
  const int stop = NLIBCProcExeclQuiet(kClusterTool, "--is-all-vm-stop-in-cluster");
  // Exit statuses map to the header's codes: 0 and 255 pass, 1 unhealthy, 2 running, and anything
  // else (including a failed run) is an error.
  switch (stop) {
    case kAllVmStopped:
      return 0;
    case kClusterUnhealthy:
      OXN_LOG("Cluster is not health during precheck");
      return 1;
    case kVmRunning:
      OXN_LOG("Some vm are still running during precheck");
      return 2;
    case kPackageTooOld:
      OXN_LOG("Old package version, skip check all vm stop");
      return 0;
    default:
      OXN_LOG("Unknown error %d during precheck vm stop", stop);
      return -1;
  }
}

// The soft check only warns: an unknown size or a multi-host cluster gives 1, while an old package
// gives -1 here, unlike the hard check's pass.
int CccPreSoftCheck() {
  OXN_LOG("CCC host upgrade pre-softchecking...");
  if (const auto verdict = PrecheckVerdict("pre-softcheck")) return *verdict;
  if (!Exists(kClusterTool)) return -1;
  const int size = NLIBCProcExeclQuiet(kClusterTool, "--cluster-size");
  if (size == kSingleHost) return 0;
  if (size == kPackageTooOld) {
    OXN_LOG("Old package version, skip softcheck cluster size");
    return -1;
  }
  if (size == kSizeUnknown) {
    OXN_LOG("Failed to softcheck cluster size");
    return 1;
  }
  OXN_LOG("Cluster has %d member, need to softcheck", size);
  return 1;
}

int CccUpgradePrepare() {
  OXN_LOG("CCC host upgrade preparing...");
  // 1 here becomes update status 0 through CccUpgradePrepareStatus, so a repeated prepare is not
  // an error.
  if (CccIsIncompatibleUpgrading() == 1) {
    OXN_LOG("Cluster is already under incompatible upgrading...");
    return 1;
  }
  int compared = 0;
  switch (CompareUnlessForced(&compared)) {
    case Compat::kCompatible:
      OXN_LOG("New version OXN is compatible with current cluster");
      CccShutdownGuests();
      return 0;
    case Compat::kFailed:
      OXN_LOG("Failed to check compatible version");
      return -1;
    case Compat::kIncompatible:
      break;
  }
  OXN_LOG("New version OXN is INCOMPATIBLE");
  // Without the cluster tool, the size question is skipped and the prepare tools below are tried
  // directly; an old package also falls through to them.
  if (Exists(kClusterTool)) {
    const int size = NLIBCProcExeclQuiet(kClusterTool, "--cluster-size");
    if (size == kSingleHost) {
      OXN_LOG("New version OXN is incompatible but is in single host mode");
      CccShutdownGuests();
      return 0;
    }
    if (size == kPackageTooOld) {
      OXN_LOG("Old package version, skip check cluster size");
    } else if (size == kSizeUnknown) {
      OXN_LOG("Failed to check cluster size");
      return -1;
    } else {
      OXN_LOG("Cluster has %d member, need to do upgrade prepare", size);
    }
  }

  int result;
  // Preference order: the system's prepare tool, then the package's, then the cluster tool's own
  // option; the first regular file found is run.
  if (Exists(kSystemPrepareTool)) {
    result = NLIBCProcExeclQuiet(kSystemPrepareTool, nullptr);
  } else if (Exists(kPackagePrepareTool)) {
    result = NLIBCProcExeclQuiet(kPackagePrepareTool, nullptr);
  } else if (Exists(kClusterTool)) {
    result = NLIBCProcExeclQuiet(kClusterTool, "--oxn-upgrade-prepare");
  } else {
    OXN_LOG("Failed to find upgrade prepare binary");
    OXN_LOG("CCC upgrade prepare failed");
    return 4;
  }
  // A negative value means the tool could not be run; a positive exit status is returned unchanged
  // to the caller.
  if (result < 0) {
    OXN_LOG("CCC upgrade prepare failed");
    return 4;
  }
  if (result == 0) {
    OXN_LOG("CCC upgrade prepare success");
    return 0;
  }
  OXN_LOG("CCC upgrade prepare result[%d]", result);
  return result;
}

void CccShutdownGuests() {
  OXN_LOG("Start to shutdown guests before upgrading");
  if (!Exists(kGuestTool)) {
    OXN_LOG("Failed to exec /var/packages/Hypervale/target/bin/nimbcccguest, file not exist");
    return;
  }
  // Only a failure to run the tool is logged; a non-zero exit status from the guest tool is
  // ignored.
  if (NLIBCProcExeclQuiet(kGuestTool, "-S") < 0) OXN_LOG("Failed to shutdown guests before upgrading");
}

int CccUpgradePrepareRollback() {
  if (!Exists(kClusterTool)) {
    OXN_LOG("Failed to exec %s, file not exist", kClusterTool);
    return -1;
  }
  // Any non-negative exit status counts as done: a non-zero one is logged but still yields 0.
  const int result = NLIBCProcExeclQuiet(kClusterTool, "--oxn-upgrade-prepare-rollback");
  if (result < 0) {
    OXN_LOG("CCC upgrade prepare rollback failed");
    return -1;
  }
  OXN_LOG("CCC upgrade prepare rollback result[%d]", result);
  return 0;
}

int CccUpgradePrepareStatus(int result) {
  static constexpr int kStatus[] = {0, 0, 56, 58};
  // For example, a prepare result of 2 gives 56, while 4 (preparation failed to run), -1 or any
  // other status outside 0 to 3 gives 57.
  return result >= 0 && result <= 3 ? kStatus[result] : 57;
}
