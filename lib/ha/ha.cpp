// The questions the update asks of the cluster: does one run here, is this node active, are
// both daemons alive, what state is the cluster in, is there a passive server.
#include "lib/core/conf/conf.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/posix/root_file.h"
#include "lib/core/proc/proc.h"
#include "lib/ha/ha.h"

namespace {

constexpr const char* kRunningMarker = "/tmp/.ha.running";
constexpr const char* kNotRunningMarker = "/tmp/.ha.not.running";
constexpr const char* kRoleActiveMarker = "/tmp/ha_role_active";
constexpr const char* kModelFile = "/etc.defaults/nimbinfo.conf";
constexpr const char* kUnitFile = "/etc/nimbinfo.conf";
constexpr const char* kCorosyncPidFile = "/var/run/corosync.pid";
constexpr const char* kPacemakerPidFile = "/var/run/pacemaker.pid";

}  // namespace

int HAIsRunning() {
  // Markers count only as root's own regular files: anyone may create files in /tmp.
  if (oxn::IsRootOwnedRegularFile(kRunningMarker)) return 1;
  if (oxn::IsRootOwnedRegularFile(kNotRunningMarker)) return 0;
  if (NLIBCFileCheckKeyValue(kModelFile, "support_ha", "yes", 0) == 1 &&
      NLIBCFileCheckKeyValue(kUnitFile, "runha", "yes", 0) == 1) {
    return 1;
  }
  // Later calls answer from the marker. Creating it does not follow a planted link.
  if (!NLIBCConfMarkersReadOnly()) (void)NLIBCFileTouch(kNotRunningMarker);
  return 0;
}

int HAIsRoleActive() {
  return HAIsRunning() == 1 && oxn::IsRootOwnedRegularFile(kRoleActiveMarker) ? 1 : 0;
}

int HADaemonsAlive() {
  const int corosync = NLIBCProcAliveByPidFile(kCorosyncPidFile) == 1 ? 1 : 0;
  const int pacemaker = NLIBCProcAliveByPidFile(kPacemakerPidFile) == 1 ? 1 : 0;
  if (corosync != pacemaker) HA_LOG_ERR("ERROR. corosync:%d. pcmk:%d.", corosync, pacemaker);
  return corosync == 1 && pacemaker == 1 ? 1 : 0;
}

int HAClusterStatusGet() {
  if (HAIsRunning() == 0 || HADaemonsAlive() == 0) return HA_CLUSTER_ST_NOT_RUNNING;
  const int a = HANodeStatusGet(HA_NODE_HOST0);
  const int b = HANodeStatusGet(HA_NODE_HOST1);
  if (a == HA_NODE_ST_NOT_RUNNING || b == HA_NODE_ST_NOT_RUNNING) return HA_CLUSTER_ST_NOT_RUNNING;
  if (a == HA_NODE_ST_ONLINE && b == HA_NODE_ST_ONLINE) return HA_CLUSTER_ST_BOTH_ONLINE;
  if (a == HA_NODE_ST_FAILED || b == HA_NODE_ST_FAILED) return HA_CLUSTER_ST_FAILED;
  if ((a == HA_NODE_ST_ONLINE && b == HA_NODE_ST_NOT_RUNNING_OTHER) ||
      (a == HA_NODE_ST_NOT_RUNNING_OTHER && b == HA_NODE_ST_ONLINE)) {
    return HA_CLUSTER_ST_ONE_NODE;
  }
  return HA_CLUSTER_ST_OTHER;
}

int HAHasPassiveServer() {
  switch (HAClusterStatusGet()) {
    case HA_CLUSTER_ST_BOTH_ONLINE:
    case HA_CLUSTER_ST_OTHER:
      return 1;
    case HA_CLUSTER_ST_ONE_NODE:
      return 0;
    default:
      return -1;
  }
}
