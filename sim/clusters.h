// Stand-ins for the appliance's cluster software inside a sandbox: the high-availability
// cluster (its markers, configuration, node status file, saved host names, the peer's disk
// information, and live daemons behind its pid files) and the virtual-machine package (its
// configuration, marker, and the cluster, guest and preparation tools with scripted exit
// statuses, which log their calls).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/sandbox.h"

namespace sim {

inline constexpr char kHaConf[] = "/usr/nimb/etc/packages/TwinGuard/ha.conf";
inline constexpr char kHaNodeStatus[] = "/tmp/ha/ha_node_status";
inline constexpr char kHaRemoteInfo[] = "/tmp/ha/info_hd.remote";
inline constexpr char kCorosyncPid[] = "/var/run/corosync.pid";
inline constexpr char kPacemakerPid[] = "/var/run/pacemaker.pid";

// A running two-node high-availability cluster as the cluster software leaves it on this node.
struct HaCluster {
  bool running_marker = true;     // "/tmp/.ha.running"
  bool role_active = true;        // "/tmp/ha_role_active"
  std::string conf = "host0=\"nodeA\"\nhost1=\"nodeB\"\n";  // ha.conf
  std::string saved_hostname = "nodeA\n";  // "/tmp/.ha.hostname.original"; empty: no file
  std::optional<std::string> node_status = "nodeA: ONLINE\nnodeB: ONLINE\n";
  std::optional<std::string> remote_info = "disk info of the peer\n";
};

// Adds the cluster's files to the scenario (the daemons need StartHaDaemons once it runs).
void AddHaCluster(Scenario& scenario, const HaCluster& ha);

// Starts a process that lives as long as the sandbox and writes its pid (with a line feed)
// into pid_file. False when that failed.
[[nodiscard]] bool StartDaemon(Sandbox& box, const std::string& pid_file);
// Writes the pid of a process that has ended into pid_file.
[[nodiscard]] bool WriteDeadPid(Sandbox& box, const std::string& pid_file);
// Both cluster daemons, alive or with a stale pid file each.
[[nodiscard]] bool StartHaDaemons(Sandbox& box, bool corosync = true, bool pacemaker = true);

inline constexpr char kCccInfo[] = "/usr/nimb/etc/ccc/cccinfo.conf";
inline constexpr char kCccIncompatibleMarker[] = "/usr/nimb/etc/ccc/incompatible.upgrading";
inline constexpr char kCccForceMarker[] = "/tmp/.ccc.force.incompatible.upgrade";
inline constexpr char kCccClusterTool[] = "/var/packages/Hypervale/target/bin/nimbccctool";
inline constexpr char kCccGuestTool[] = "/var/packages/Hypervale/target/bin/nimbcccguest";
inline constexpr char kCccSystemPrepareTool[] = "/usr/nimb/bin/nimbcccupgradeprepare";
inline constexpr char kCccPackagePrepareTool[] = "/var/packages/Hypervale/target/bin/nimbcccupgradeprepare";

// The virtual-machine package on a host of a cluster. Each tool is a script that appends
// "<path> <arguments>" to the sandbox's tool log and exits with the status given here; a
// preparation that succeeds puts the cluster into incompatible upgrading (the marker), the
// rollback takes it out again.
struct VmCluster {
  bool configured = true;               // cccinfo.conf: runccc="yes" (else "no")
  bool incompatible_upgrading = false;  // the marker exists already
  bool force_incompatible = false;      // "/tmp/.ccc.force.incompatible.upgrade"
  bool cluster_tool = true;
  int cluster_size = 2;       // exit status of "--cluster-size"
  int all_vm_stop = 0;        // "--is-all-vm-stop-in-cluster"
  int tool_prepare = 0;       // "--oxn-upgrade-prepare"
  int rollback = 0;           // "--oxn-upgrade-prepare-rollback"
  std::optional<int> guest_tool = 0;             // "-S"; nullopt: no guest tool
  std::optional<int> system_prepare_tool;        // nullopt: not installed
  std::optional<int> package_prepare_tool;
};

void AddVmCluster(Scenario& scenario, const VmCluster& vm);

// The calls of the virtual-machine package's tools, in order: "<path> <arguments>".
[[nodiscard]] std::vector<std::string> VmClusterCalls(const Sandbox& box);

}  // namespace sim
