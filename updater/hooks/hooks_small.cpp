// The small hooks of the tables: the virtual-machine cluster analysis before the update and
// its rollback after it, and the copy of the peer's disk information kept by the cluster
// software.
#include "ccc/ccc.h"
#include "lib/core/error/error.h"
#include "lib/core/proc/proc.h"
#include "lib/ha/ha.h"
#include "updater/hooks/hooks.h"

int PreHookVmClusterAnalyze() {
  if (CccIsConfigured() == 0) return 0;
  if (HAIsRunning() == 1 && HAIsRoleActive() == 0) {
    OXN_LOG("Passvie node for NHA, skip virtualization analyze");
    return 0;
  }
  return CccUpgradePrepareStatus(CccUpgradePrepare());
}

int PreHookHaCopyRemoteInfo() {
  if (HAIsRunning() == 1 &&
      NLIBCProcExeclQuiet("/bin/cp", "/tmp/ha/info_hd.remote", "/var/lib/ha/info_hd.remote") != 0) {
    OXN_LOG("Failed to copy /tmp/ha/info_hd.remote");
  }
  return 0;
}

int PostHookVmClusterRollback() {
  if (CccIsConfigured() == 0) return 0;
  const int result = CccUpgradePrepareRollback();
  if (result != 0) {
    OXN_LOG("Failed to rollback upgrade prepare, ret: %d", result);
    return -1;
  }
  return 0;
}
