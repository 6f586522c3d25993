// A simulated two-node high-availability cluster: two appliance sandboxes, each in a network
// namespace of its own, joined by a veth pair (the replication link, 10.0.0.1 on the active
// node and 10.0.0.2 on the passive one, reachable only from inside the two namespaces). Each
// node runs Debian's rsync as the replication daemon on port 874 (module "nimbha_root", the
// whole root, with a password file) and carries stand-ins for the cluster software: the
// cluster tool, "crm_node" (which delivers a message to the other node's dispatch script
// "/tmp/ha/handle_ais.sh", or sends a file for "-fIlE-:<path>"), `crm status`, the web-API tool
// with scripted JSON answers, the patch check and the key-value reader. Everything lives and
// dies with the two sandboxes.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "sim/sandbox.h"

namespace sim {

inline constexpr char kHaActiveAddress[] = "10.0.0.1";
inline constexpr char kHaPassiveAddress[] = "10.0.0.2";
inline constexpr char kHaDispatchScript[] = "/tmp/ha/handle_ais.sh";
inline constexpr char kHaDispatchLog[] = "/tmp/ha/handle_ais.log";  // lines of the script's `log`
inline constexpr char kHaClusterLog[] = "/tmp/ha/nimbha.log";       // lines of `nimbha_log <level>`
inline constexpr char kHaPackageInfo[] = "/var/packages/TwinGuard/INFO";

// Cluster tool paths: built-in software, the package (hooks of the update preparation and the
// patch check), the package (kernel-mitigation sync).
inline constexpr char kHaToolBuiltin[] = "/usr/nimb/nimbha/sbin/nimbha";
inline constexpr char kHaToolPackage[] = "/var/packages/TwinGuard/target/sbin/nimbha";
inline constexpr char kHaToolPackageBin[] = "/usr/local/bin/nimbha";
inline constexpr char kCrmNode[] = "/bin/crm_node";  // the same file as "/usr/bin/crm_node"
inline constexpr char kCrmNodePackage[] = "/usr/local/bin/crm_node";
inline constexpr char kCrm[] = "/bin/crm";
inline constexpr char kWebApiTool[] = "/usr/nimb/bin/nimbwebapi";
inline constexpr char kPatchCheckTool[] = "/usr/nimb/sbin/nimbupgrade";
inline constexpr char kPwBuiltin[] = "/usr/nimb/nimbha/etc/confsync/rsync.pw";
inline constexpr char kWebApiSeenPatSize[] = "/.sim/ha/webapi/seen-pat-size";
inline constexpr char kPwPackage[] = "/var/packages/TwinGuard/etc/confsync/rsync.pw";

struct HaPairOptions {
  std::string active_name = "nodeA";
  std::string passive_name = "nodeB";
  bool package = false;                  // the cluster package is installed on both nodes
  std::string status = "healthy";        // "--status" of the cluster tool on both nodes
  std::string password = "sim-replica";  // the daemons' secret
  // The password that the nodes' password files hold (empty: the daemons' secret).
  std::string client_password;
  int patch_check_status = 0;  // exit status of the patch check on both nodes
};

// The sample dispatch script: a case statement over the first 8 bytes of the message with
// the branches "P_CHKREQ", "API_REQ " (runs the web-API request and sends the answer file
// back) and "STRUCT  ", a `log` command and a `nimbha_log <level> [text]` command (standard
// input when no text).
[[nodiscard]] std::string SampleDispatchScript();

// Adds the stand-ins, the daemon configuration, the dispatch script and a network namespace
// of its own to each node's scenario. The cluster tool of each node answers "--remote-name",
// "--remote-drbdip" and "--local-name" from the other node's view; change an answer with
// SetToolAnswer.
void AddHaPair(Scenario& active, Scenario& passive, const HaPairOptions& options = {});

class HaPair {
  class Key {
    Key() = default;
    friend class HaPair;
  };

 public:
  explicit HaPair(Key) {}
  // Builds both sandboxes, the link and the daemons; null with *error on failure.
  static std::unique_ptr<HaPair> Create(const Scenario& active, const Scenario& passive, std::string* error);
  HaPair(const HaPair&) = delete;
  HaPair& operator=(const HaPair&) = delete;

  Sandbox& active() { return *active_; }
  Sandbox& passive() { return *passive_; }

 private:
  std::unique_ptr<Sandbox> active_, passive_;
};

// Answer of the node's cluster tool for an option ("--status", "--remote-name", ...), printed
// as given (a missing answer prints nothing).
[[nodiscard]] bool SetToolAnswer(Sandbox& node, const std::string& option, const std::string& text);
// The JSON that the node's web-API tool prints for api and method; with pieces, it is written
// in pieces of 100 bytes with a pause after each. The tool keeps a copy of the
// "/tmp/server.pat.size" that it finds in kWebApiSeenPatSize.
[[nodiscard]] bool SetWebApiAnswer(Sandbox& node, const std::string& api, const std::string& method,
                                   const std::string& json, bool pieces = false);
// What `crm status` prints on the node.
[[nodiscard]] bool SetCrmStatus(Sandbox& node, const std::string& text);
// Delivers a message from one node to the other as the cluster software does (crm_node).
[[nodiscard]] RunResult SendMessage(Sandbox& from, const std::string& to_node, const std::string& message);
// Waits until path exists on the node (checked every 10 ms); false after the timeout.
[[nodiscard]] bool WaitForFile(const Sandbox& node, const std::string& path,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Waits until the node's file holds text; false after the timeout.
[[nodiscard]] bool WaitForText(const Sandbox& node, const std::string& path, const std::string& text,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace sim
