// The simulated two-node high-availability cluster: the stand-ins of the cluster software on
// each node, the replication daemons, and the link between the two network namespaces.
#include "sim/ha_pair.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "sim/util.h"

namespace sim {
namespace {

using detail::ErrnoText;
using detail::Fd;

// Every script below names "/.sim/ha" literally, so changing this value alone would make the C++
// side and the scripts disagree.
constexpr char kDir[] = "/.sim/ha";
// Both ends of the veth pair carry this one name, one end in each namespace; the setup script
// configures "ha0" literally.
constexpr char kLinkName[] = "ha0";

// crm_node: "--node=<name> --mesg=<message>" (or the two-word forms). A message "-fIlE-:<path>"
// sends that file to the same path on the node; any other message is stored in the node's
// inbox, whose daemon hands it to the dispatch script.
constexpr char kDeliverScript[] = R"(#!/bin/sh
node=
mesg=
have_mesg=
while [ $# -gt 0 ]; do
  case "$1" in
    --node=*) node=${1#--node=} ;;
    --node) shift; node=${1-} ;;
    --mesg=*) mesg=${1#--mesg=}; have_mesg=1 ;;
    --mesg) shift; mesg=${1-}; have_mesg=1 ;;
  esac
  [ $# -gt 0 ] && shift
done
if [ -z "$node" ] || [ -z "$have_mesg" ]; then echo "crm_node: --node and --mesg needed" >&2; exit 1; fi
addr=$(awk -v n="$node" '$1 == n { print $2; exit }' /.sim/ha/peers)
if [ -z "$addr" ]; then echo "crm_node: unknown node $node" >&2; exit 1; fi
self=$(cat /.sim/ha/self)
case "$mesg" in
  -fIlE-:*)
    exec /usr/bin/rsync --port=874 -ltpR --password-file=/.sim/ha/client.pw "${mesg#-fIlE-:}" "root@$addr::nimbha_root"
    ;;
esac
tmp=$(mktemp /.sim/ha/outbox.XXXXXX) || exit 1
printf '%s' "$mesg" > "$tmp"
/usr/bin/rsync --port=874 -t --password-file=/.sim/ha/client.pw "$tmp" "root@$addr::nimbha_msg/$self.${tmp##*.}"
status=$?
rm -f "$tmp"
exit $status
)";

// Run by the daemon after every transfer into the inbox: each message that arrived is claimed
// (renamed, so that two runs never hand over the same one) and handed to the dispatch script
// with REMOTE_HOST naming the sender.
constexpr char kDispatchScript[] = R"(#!/bin/sh
exec </dev/null >>/.sim/ha/dispatch.log 2>&1
for f in /.sim/ha/inbox/*; do
  [ -f "$f" ] || continue
  name=${f##*/}
  msg=/.sim/ha/inbox/.claimed.$name
  mv "$f" "$msg" || continue
  REMOTE_HOST=${name%%.*} /tmp/ha/handle_ais.sh "$msg"
done
exit 0
)";

// Run once on each node with its address, after the link exists.
constexpr char kSetupScript[] = R"(#!/bin/sh
set -e
chmod 600 /.sim/ha/rsyncd.secrets /.sim/ha/client.pw
for f in /usr/nimb/nimbha/etc/confsync/rsync.pw /var/packages/TwinGuard/etc/confsync/rsync.pw; do
  if [ -f "$f" ]; then chmod 600 "$f"; fi
done
ip link set lo up
ip addr add "$1/24" dev ha0
ip link set ha0 up
/usr/bin/rsync --daemon --config=/.sim/ha/rsyncd.conf --port=874 --address="$1"
)";

// The module "nimbha_root" is the writable whole root that "-fIlE-:" sends land in; with rsync's
// -R the file keeps its full path. The module "nimbha_msg" writes into the inbox and runs the
// dispatch script after each transfer. Both modules accept only the link's subnet and the "root"
// user from the secrets file.
constexpr char kDaemonConfig[] = R"(uid = root
gid = root
use chroot = no
reverse lookup = no
pid file = /.sim/ha/rsyncd.pid
log file = /.sim/ha/rsyncd.log
hosts allow = 10.0.0.0/24
[nimbha_root]
	path = /
	read only = no
	auth users = root
	secrets file = /.sim/ha/rsyncd.secrets
	munge symlinks = no
[nimbha_msg]
	path = /.sim/ha/inbox
	read only = no
	auth users = root
	secrets file = /.sim/ha/rsyncd.secrets
	post-xfer exec = /.sim/ha/dispatch
)";

// The cluster tool answers each option from a file of its own.
constexpr char kToolSnippet[] = R"(f="/.sim/ha/tool/${1#--}"; [ -f "$f" ] && cat "$f"; exit 0)";
// Only `crm status` prints anything; every other subcommand prints nothing and exits 0.
constexpr char kCrmSnippet[] = R"([ "$1" = status ] && cat /.sim/ha/crm_status; exit 0)";
// Picks the api= and method= arguments, in any order, and answers from the file "<api>.<method>";
// a missing file prints nothing and exits 0. With the ".pieces" marker, dd prints 100-byte blocks
// 0.1 s apart. For example, 250 bytes pass the test for i = 0, 1 and 2 (0, 100, 200 < 250) and
// come out as three pieces.
constexpr char kWebApiSnippet[] = R"(api=; method=
if [ -e /tmp/server.pat.size ]; then cat /tmp/server.pat.size > /.sim/ha/webapi/seen-pat-size; fi
for a; do case "$a" in api=*) api=${a#api=} ;; method=*) method=${a#method=} ;; esac; done
f="/.sim/ha/webapi/$api.$method"
[ -f "$f" ] || exit 0
if [ -f "$f.pieces" ]; then
  n=$(wc -c < "$f"); i=0
  while [ $((i * 100)) -lt "$n" ]; do dd if="$f" bs=100 skip=$i count=1 status=none; sleep 0.1; i=$((i + 1)); done
else
  cat "$f"
fi)";
// $1 is the file and $2 the key. Only the first matching line is printed, as everything after its
// first "=" with every double quote removed. For example, package="TwinGuard" prints TwinGuard; a
// missing key prints nothing.
constexpr char kKeyValueSnippet[] =
    R"(awk -F= -v k="$2" '$1 == k { v = substr($0, index($0, "=") + 1); gsub(/"/, "", v); print v; exit }' "$1")";

// Strips every leading dash: "--remote-name" becomes "/.sim/ha/tool/remote-name". For "--" options
// this is the same file that the tool snippet's ${1#--} opens.
std::string ToolFile(const std::string& option) {
  std::string name = option;
  while (name.starts_with('-')) name.erase(0, 1);
  return std::string(kDir) + "/tool/" + name;
}

// Fills one node's scenario. self is this node's name; peer and peer_address describe the other
// node as this node's cluster tool reports it.
void AddNode(Scenario& sc, const HaPairOptions& o, const std::string& self, const std::string& peer,
             const std::string& peer_address) {
  // Create refuses scenarios without this, and the veth link needs two separate namespaces.
  sc.own_network = true;
  const std::string dir = kDir;
  sc.files[dir + "/deliver"] = kDeliverScript;
  sc.files[dir + "/dispatch"] = kDispatchScript;
  sc.files[dir + "/setup"] = kSetupScript;
  sc.files[dir + "/rsyncd.conf"] = kDaemonConfig;
  // The daemon checks "root:<password>" while the deliver script sends client.pw, so the two files
  // must hold the same password for transfers to authenticate.
  sc.files[dir + "/rsyncd.secrets"] = "root:" + o.password + "\n";
  sc.files[dir + "/client.pw"] = o.password + "\n";
  sc.files[dir + "/inbox/"] = "";
  sc.files[dir + "/webapi/"] = "";
  // Deliver names each outgoing message "<self>.<suffix>", and dispatch takes REMOTE_HOST as the
  // text before the first dot. For example, "nodeA.a1B2c3" arrives with REMOTE_HOST=nodeA.
  sc.files[dir + "/self"] = self;
  // Both nodes get the same two lines, so deliver can resolve either name to its link address
  // through awk's first field.
  sc.files[dir + "/peers"] = o.active_name + " " + kHaActiveAddress + "\n" + o.passive_name + " " +
                             kHaPassiveAddress + "\n";
  sc.files[dir + "/crm_status"] = "";
  // The cluster tool answers from this node's view: the remote name and remote address belong to
  // the peer.
  sc.files[ToolFile("--status")] = o.status + "\n";
  sc.files[ToolFile("--remote-name")] = peer + "\n";
  sc.files[ToolFile("--remote-drbdip")] = peer_address + "\n";
  sc.files[ToolFile("--local-name")] = self + "\n";
  sc.files["/tmp/ha/"] = "";
  sc.files[kHaDispatchScript] = SampleDispatchScript();
  // An empty client_password falls back to the daemons' secret; setting a different one makes
  // these password files disagree with the daemons.
  const std::string client_pw = (o.client_password.empty() ? o.password : o.client_password) + "\n";
  // The package's INFO file also makes the dispatch script switch HA_PREFIX and PATH to the
  // package's paths.
  if (o.package) {
    sc.files[kHaPackageInfo] = "package=\"TwinGuard\"\n";
    sc.files[kPwPackage] = client_pw;
  } else {
    sc.files[kPwBuiltin] = client_pw;
  }
  // Each stub's behaviour comes from its shell snippet; status is the exit status given with the
  // answer and defaults to 0.
  const auto stub = [&](const char* path, const char* snippet, int status = 0) {
    sc.stubs.push_back(Stub{path, StubAnswer{status, "", ""}, {}, snippet});
  };
  // All three cluster tool paths answer from the same files, so a single SetToolAnswer covers each
  // of them.
  for (const char* tool : {kHaToolBuiltin, kHaToolPackage, kHaToolPackageBin}) stub(tool, kToolSnippet);
  for (const char* messenger : {kCrmNode, kCrmNodePackage}) stub(messenger, R"(exec /.sim/ha/deliver "$@")");
  stub(kCrm, kCrmSnippet);
  stub(kWebApiTool, kWebApiSnippet);
  // The patch check has no snippet; only its exit status, taken from the options, is scripted.
  stub(kPatchCheckTool, "", o.patch_check_status);
  stub("/usr/nimb/bin/nimbgetkeyvalue", kKeyValueSnippet);
}

// Runs "ip" with args in the network namespace of the process pid (host view).
bool RunIp(pid_t pid, const std::vector<std::string>& args, std::string* error) {
  // The namespace is opened in the parent before the fork, so the child only has to call setns.
  Fd ns(open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
  if (!ns.valid()) {
    *error = ErrnoText("open the network namespace of " + std::to_string(pid));
    return false;
  }
  // One pipe takes both stdout and stderr of ip, so a failure's text can go into *error.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = ErrnoText("pipe");
    return false;
  }
  Fd rd(fds[0]), wr(fds[1]);
  // argv is built before the fork. It points into args, which stays alive until execve, and into
  // the static array, because execve takes non-const char*.
  std::vector<char*> argv;
  static char ip[] = "/usr/sbin/ip";
  argv.push_back(ip);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    *error = ErrnoText("fork");
    return false;
  }
  if (child == 0) {
    // Exit 126 marks a failed setns and 127 a failed exec; either shows up as a nonzero status in
    // the error text.
    if (setns(ns.get(), CLONE_NEWNET) != 0) _exit(126);
    dup2(wr.get(), 1);
    dup2(wr.get(), 2);
    char path_env[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* env[] = {path_env, nullptr};
    execve(ip, argv.data(), env);
    _exit(127);
  }
  // The parent's write end must be closed, or ReadAll would never see end of file once ip exits.
  wr.Reset();
  std::string output;
  (void)detail::ReadAll(rd.get(), &output);
  int status = 0;
  // Retries only on EINTR; any other waitpid failure leaves status at 0.
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) break;
  }
  // The raw wait status is reported, so an ip exit status of 2 appears as "status 512".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "ip";
    for (const auto& a : args) *error += " " + a;
    *error += ": status " + std::to_string(status) + ": " + output;
    return false;
  }
  return true;
}

// True once the node's daemon listens on port 874 (read from its network namespace).
bool Listening(const Sandbox& node) {
  // /proc/<pid>/net/tcp shows the sockets of that process's network namespace, so the node's init
  // process is enough to see the daemon.
  Fd fd(open(("/proc/" + std::to_string(node.InitPid()) + "/net/tcp").c_str(), O_RDONLY | O_CLOEXEC));
  std::string table;
  if (!fd.valid() || !detail::ReadAll(fd.get(), &table)) return false;
  // In /proc/net/tcp the local port is hex (0x036A = 874), a remote "00000000:0000" and state 0A
  // mark a listening socket; any local address matches.
  return table.find(":036A 00000000:0000 0A") != std::string::npos;
}

bool StartNode(Sandbox& node, const char* address, std::string* error) {
  // The node's address arrives as the setup script's $1; set -e in that script makes any failed
  // step fail the run.
  const RunResult r = node.Run({std::string(kDir) + "/setup", address});
  if (r.status != 0) {
    *error = std::string("setting up the node at ") + address + " failed: " + r.out + r.err;
    return false;
  }
  // Up to 1000 checks 10 ms apart, about 10 s in all, because `rsync --daemon` moves into the
  // background and may not be listening yet when setup returns.
  for (int i = 0; i < 1000; ++i) {
    if (Listening(node)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *error = std::string("the replication daemon at ") + address + " does not listen";
  return false;
}

}  // namespace

// For an "API_REQ " message, bytes 9 to 16 hold the requester's pid with spaces allowed, and bytes
// 17 onward hold the web-API arguments. The answer goes back as a "-fIlE-:" send, in the
// background so that dispatch returns at once. For example, "API_REQ 1234    api=X method=get"
// yields pid 1234. A pid field that is not all digits drops the message.
std::string SampleDispatchScript() {
  return R"(#!/bin/sh
# Dispatch script of the cluster software: $1 names the file of the received message, whose
# first 8 bytes are its label; REMOTE_HOST names the node that sent it.
HA_PREFIX=/usr/nimb/nimbha
PATH=/usr/nimb/bin:/usr/bin:/bin:/usr/sbin:/sbin
if [ -f /var/packages/TwinGuard/INFO ]; then
	HA_PREFIX=/var/packages/TwinGuard/target
	PATH=/usr/local/bin:$PATH
fi
export HA_PREFIX PATH

log() {
	printf '%s\n' "$*" >> /tmp/ha/handle_ais.log
}

# nimbha_log <level> [text]: the text, or standard input line by line, into the cluster log.
nimbha_log() {
	level=$1
	shift
	if [ $# -gt 0 ]; then
		printf '%s: %s\n' "$level" "$*" >> /tmp/ha/nimbha.log
	else
		while IFS= read -r line || [ -n "$line" ]; do
			printf '%s: %s\n' "$level" "$line" >> /tmp/ha/nimbha.log
		done
	fi
}

label=$(head -c 8 "$1")
case "$label" in
"P_CHKREQ")
	log "[check patch]"
	rm -f "$1"
	;;
"API_REQ ")
	log "[API_REQ]"
	{
	set -f
	pid=$(cut -c9-16 "$1" | tr -d ' ')
	case "$pid" in ''|*[!0-9]*) rm -f "$1"; exit 0 ;; esac
	resp=/tmp/ha/ha.webapi.return.$pid
	tmp=$(mktemp /tmp/ha/.webapi.XXXXXX)
	nimbwebapi $(cut -c17- "$1") > "$tmp" 2>/dev/null
	mv -f "$tmp" "$resp"
	crm_node --node="$REMOTE_HOST" --mesg="-fIlE-:$resp"
	rm -f "$resp" "$1"
	}&
	;;
"STRUCT  ")
	log "[STRUCT]"
	rm -f "$1"
	;;
*)
	log "unknown message: $label"
	rm -f "$1"
	;;
esac
exit 0
)";
}

// Each node is given the other's address as its "--remote-drbdip" answer.
void AddHaPair(Scenario& active, Scenario& passive, const HaPairOptions& options) {
  AddNode(active, options, options.active_name, options.passive_name, kHaPassiveAddress);
  AddNode(passive, options, options.passive_name, options.active_name, kHaActiveAddress);
}

std::unique_ptr<HaPair> HaPair::Create(const Scenario& active, const Scenario& passive, std::string* error) {
  std::string scratch;
  // A null error is allowed; messages then go to scratch and are lost.
  if (error == nullptr) error = &scratch;
  if (!active.own_network || !passive.own_network) {
    *error = "both nodes need a network namespace of their own (AddHaPair)";
    return nullptr;
  }
  // Only HaPair can make a Key, so make_unique can reach the public constructor while other code
  // cannot build a HaPair.
  auto pair = std::make_unique<HaPair>(Key{});
  pair->active_ = Sandbox::Create(active, error);
  if (!pair->active_) return nullptr;
  pair->passive_ = Sandbox::Create(passive, error);
  if (!pair->passive_) return nullptr;
  // The link is made in the active node's namespace with its other end moved straight into
  // the passive node's; both ends vanish with the namespaces.
  if (!RunIp(pair->active_->InitPid(),
             {"link", "add", kLinkName, "type", "veth", "peer", "name", kLinkName, "netns",
              std::to_string(pair->passive_->InitPid())},
             error) ||
      !StartNode(*pair->active_, kHaActiveAddress, error) || !StartNode(*pair->passive_, kHaPassiveAddress, error)) {
    // Reached on any failed step, with *error from that step; the pair built so far is destroyed
    // here, and its sandboxes with it.
    return nullptr;
  }
  return pair;
}

// The text is printed by cat exactly as given, so add a trailing "\n" where callers expect a line,
// as AddNode does.
bool SetToolAnswer(Sandbox& node, const std::string& option, const std::string& text) {
  return node.WriteFile(ToolFile(option), text);
}

bool SetWebApiAnswer(Sandbox& node, const std::string& api, const std::string& method, const std::string& json,
                     bool pieces) {
  const std::string path = std::string(kDir) + "/webapi/" + api + "." + method;
  if (!node.WriteFile(path, json)) return false;
  if (pieces) return node.WriteFile(path + ".pieces", "");
  (void)node.Remove(path + ".pieces");
  return true;
}

bool SetCrmStatus(Sandbox& node, const std::string& text) {
  return node.WriteFile(std::string(kDir) + "/crm_status", text);
}

// The result is that of crm_node on the sending node, the transfer's status or the argument
// check's. It says nothing about how the other node handled the message.
RunResult SendMessage(Sandbox& from, const std::string& to_node, const std::string& message) {
  return from.Run({kCrmNode, "--node=" + to_node, "--mesg=" + message});
}

bool WaitForFile(const Sandbox& node, const std::string& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Existence is tested before the deadline, so even a zero timeout checks once.
    if (node.Exists(path)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool WaitForText(const Sandbox& node, const std::string& path, const std::string& text,
                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A missing or unreadable file counts as "not yet"; the text may appear anywhere in the file.
    const auto content = node.ReadFile(path);
    if (content && content->find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace sim
