// The high-availability pre-hooks of the active node: insert a new branch into the cluster's
// dispatch script with the stream editor, copy the script to the peer through the replication
// daemon, and (built-in cluster software) send the peer the message that runs the branch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "lib/core/error/error.h"
#include "lib/core/posix/fd.h"
#include "lib/core/posix/root_file.h"
#include "lib/core/proc/proc.h"
#include "lib/ha/ha.h"
#include "updater/hooks/ha_hooks.h"
#include "updater/hooks/hooks.h"

namespace {

using oxn::hooks::HaBranch;

constexpr char kPackageInfo[] = "/var/packages/TwinGuard/INFO";
constexpr char kDispatchScript[] = "/tmp/ha/handle_ais.sh";
constexpr size_t kArgSize = 1024;

struct Variant {
  HaBranch branch;
  bool needs_package;        // acts only when the cluster package is (true) or is not installed
  const char* tool;          // the cluster tool
  const char* password_arg;  // the replication daemon's password file
  const char* message;       // sent to the peer afterwards, or null
};

constexpr Variant kUpdatePre = {HaBranch::kUpdatePre, false, "/usr/nimb/nimbha/sbin/nimbha",
                                "--password-file=/usr/nimb/nimbha/etc/confsync/rsync.pw", "UPDT_PRE"};
constexpr Variant kPatchCheck = {HaBranch::kPatchCheck, true, "/var/packages/TwinGuard/target/sbin/nimbha",
                                 "--password-file=/var/packages/TwinGuard/etc/confsync/rsync.pw", nullptr};

struct PipeCloser {
  void operator()(FILE* stream) const { (void)NLIBCProcPclose(stream); }
};
using Pipe = std::unique_ptr<FILE, PipeCloser>;

bool PackageInstalled() {
  struct stat st{};
  return stat(kPackageInfo, &st) == 0;
}

// True when the dispatch script carries the branch's marker already, so that a second run does
// not insert the branch again.
bool ScriptHasBranch(HaBranch branch) {
  oxn::UniqueFd fd(open(kDispatchScript, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return content.find(oxn::hooks::HaBranchMarker(branch)) != std::string::npos;
}

int RunHaPreHook(const Variant& v) {
  if (HAIsRunning() == 0 || HAIsRoleActive() == 0) return 0;
  if (PackageInstalled() != v.needs_package) return 0;

  char status[64] = "";
  {
    Pipe pipe(NLIBCProcPopen(v.tool, "r", "--status"));
    if (!pipe || std::fscanf(pipe.get(), "%63s\n", status) != 1) {
      OXN_LOG("Failed to get HA status");
      return -1;
    }
  }
  if (std::strcmp(status, "healthy") != 0) {
    OXN_LOG("HA is not healthy(%s), skip run pre hook", status);
    return 0;
  }

  char peer[kArgSize] = "";
  {
    Pipe pipe(NLIBCProcPopen(v.tool, "r", "--remote-name"));
    if (!pipe || std::fscanf(pipe.get(), "%1023s\n", peer) != 1 || peer[0] == '\0') {
      OXN_LOG("Failed to get remote host name");
      return -1;
    }
  }

  // The address is the first line of the answer, without its line break.
  char address[kArgSize] = "";
  Pipe address_pipe(NLIBCProcPopen(v.tool, "r", "--remote-drbdip"));
  if (address_pipe && NLIBCProcFgets(address, sizeof address, address_pipe.get()) != nullptr) {
    address[std::strcspn(address, "\r\n")] = '\0';
  } else {
    address[0] = '\0';
  }
  if (address[0] == '\0') {
    OXN_LOG("Failed to get remote drbd ip");
    return -1;
  }

  // The script is edited here and run as root on the peer: only root's own file in a directory
  // that nobody else can write to.
  if (const oxn::ProgramTrust trust = oxn::CheckRootProgram("/tmp/ha", "handle_ais.sh");
      trust != oxn::ProgramTrust::kTrusted) {
    OXN_LOG("refuse to use %s: %s", kDispatchScript, oxn::ProgramTrustText(trust));
    return -1;
  }
  if (ScriptHasBranch(v.branch)) {
    OXN_LOGP(LOG_INFO, "%s holds the %s branch already", kDispatchScript, oxn::hooks::HaBranchMarker(v.branch));
  } else {
    const std::string expression = oxn::hooks::HaBranchExpression(v.branch);
    if (NLIBCProcExeclQuiet("/bin/sed", "-i", expression.c_str(), kDispatchScript) < 0) {
      OXN_LOG("Failed to sed file: %s", kDispatchScript);
      return -1;
    }
  }

  char destination[kArgSize];
  if (FormatBounded(destination, sizeof destination, "root@%s::nimbha_root", address) < 0) {
    OXN_LOG("Remote drbd ip too long: %s", address);
    return -1;
  }
  // A peer that accepts the connection and then never answers must not hold the hook for ever.
  if (NLIBCProcExecl("/usr/bin/rsync", 0xBB, "--port=874", "--contimeout=30", "--timeout=60", "-ltsRcp",
                     v.password_arg, kDispatchScript, destination) != 0) {
    OXN_LOG("Failed to sync the updated handle ais file to remote");
    return -1;
  }

  if (v.message != nullptr) {
    char node[kArgSize], message[kArgSize];
    if (FormatBounded(node, sizeof node, "--node=%s", peer) < 0 ||
        FormatBounded(message, sizeof message, "--mesg=%s", v.message) < 0) {
      OXN_LOG("Remote host name too long: %s", peer);
      return -1;
    }
    if (NLIBCProcExeclQuiet("/bin/crm_node", node, message) < 0) {
      OXN_LOG("Failed to send ais to remote");
      return -1;
    }
  }
  return 0;
}

}  // namespace

int PreHookHaUpdatePre() { return RunHaPreHook(kUpdatePre); }

int PreHookHaPatchCheck() { return RunHaPreHook(kPatchCheck); }
