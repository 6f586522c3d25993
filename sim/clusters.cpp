// Stand-ins for the high-availability cluster software and the virtual-machine package.
#include "sim/clusters.h"

#include <sstream>

namespace sim {
namespace {

constexpr char kVmToolLog[] = "/.sim/vmcluster-calls";

// A tool script: logs its call, then answers each known first argument with its status.
std::string ToolScript(const std::vector<std::pair<std::string, std::string>>& answers) {
  std::string script = "#!/bin/sh\nprintf '%s\\n' \"$0 $*\" >> ";
  script += kVmToolLog;
  script += "\ncase \"$1\" in\n";
  for (const auto& [argument, action] : answers) script += "  " + argument + ") " + action + " ;;\n";
  script += "esac\nexit 64\n";
  return script;
}

// Exits with status; a successful preparation leaves the cluster in incompatible upgrading.
std::string PrepareAction(int status) {
  std::string action;
  if (status == 0) action = std::string(": > ") + kCccIncompatibleMarker + "; ";
  return action + "exit " + std::to_string(status);
}

}  // namespace

void AddHaCluster(Scenario& scenario, const HaCluster& ha) {
  if (ha.running_marker) scenario.files["/tmp/.ha.running"] = "";
  if (ha.role_active) scenario.files["/tmp/ha_role_active"] = "";
  scenario.files[kHaConf] = ha.conf;
  if (!ha.saved_hostname.empty()) scenario.files["/tmp/.ha.hostname.original"] = ha.saved_hostname;
  if (ha.node_status) scenario.files[kHaNodeStatus] = *ha.node_status;
  if (ha.remote_info) scenario.files[kHaRemoteInfo] = *ha.remote_info;
  scenario.files["/var/lib/ha/"] = "";
}

bool StartDaemon(Sandbox& box, const std::string& pid_file) {
  // The shell ends at once; its background child is taken over by the sandbox's init and
  // dies with the sandbox.
  const RunResult r = box.Run(
      {"/bin/sh", "-c", "sleep 1000000 </dev/null >/dev/null 2>&1 & echo $! > \"$1\"", "sh", pid_file});
  return r.status == 0;
}

bool WriteDeadPid(Sandbox& box, const std::string& pid_file) {
  const RunResult r = box.Run({"/bin/sh", "-c", "sh -c 'echo $$' > \"$1\"", "sh", pid_file});
  return r.status == 0;
}

bool StartHaDaemons(Sandbox& box, bool corosync, bool pacemaker) {
  return (corosync ? StartDaemon(box, kCorosyncPid) : WriteDeadPid(box, kCorosyncPid)) &&
         (pacemaker ? StartDaemon(box, kPacemakerPid) : WriteDeadPid(box, kPacemakerPid));
}

void AddVmCluster(Scenario& scenario, const VmCluster& vm) {
  scenario.files[kCccInfo] = vm.configured ? "runccc=\"yes\"\n" : "runccc=\"no\"\n";
  if (vm.incompatible_upgrading) scenario.files[kCccIncompatibleMarker] = "";
  if (vm.force_incompatible) scenario.files[kCccForceMarker] = "";
  if (vm.cluster_tool) {
    scenario.files[kCccClusterTool] = ToolScript({
        {"--cluster-size", "exit " + std::to_string(vm.cluster_size)},
        {"--is-all-vm-stop-in-cluster", "exit " + std::to_string(vm.all_vm_stop)},
        {"--oxn-upgrade-prepare", PrepareAction(vm.tool_prepare)},
        {"--oxn-upgrade-prepare-rollback",
         std::string("rm -f ") + kCccIncompatibleMarker + "; exit " + std::to_string(vm.rollback)},
    });
  }
  if (vm.guest_tool) scenario.files[kCccGuestTool] = ToolScript({{"-S", "exit " + std::to_string(*vm.guest_tool)}});
  if (vm.system_prepare_tool) {
    scenario.files[kCccSystemPrepareTool] = ToolScript({{"\"\"", PrepareAction(*vm.system_prepare_tool)}});
  }
  if (vm.package_prepare_tool) {
    scenario.files[kCccPackagePrepareTool] = ToolScript({{"\"\"", PrepareAction(*vm.package_prepare_tool)}});
  }
}

std::vector<std::string> VmClusterCalls(const Sandbox& box) {
  std::vector<std::string> calls;
  std::istringstream in(box.ReadFile(kVmToolLog).value_or(""));
  for (std::string line; std::getline(in, line);) {
    // A call without arguments leaves a trailing blank after the path.
    if (line.ends_with(' ')) line.pop_back();
    calls.push_back(line);
  }
  return calls;
}

}  // namespace sim
