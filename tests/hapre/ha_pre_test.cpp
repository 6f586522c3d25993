// The high-availability pre-hooks through "updater -k pre" on a two-node cluster: the branch is
// inserted into the dispatch script, the script reaches the peer through the replication
// daemon, and the inserted branches really run there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/hapre/hapre_fixture.h"

namespace oxn_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kScript[] = "/tmp/ha/handle_ais.sh";

// Waits for the answer of a patch-check request on the requesting node.
std::string WaitForPatchCheckAnswer(sim::Sandbox& node) {
  for (int i = 0; i < 2000; ++i) {
    const auto r = node.Run({"/bin/sh", "-c", "cat /tmp/ha/.ha.patch.check.* 2>/dev/null"});
    if (!r.out.empty()) return r.out;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

std::string PatchCheckRequest(int pid, const std::string& path) {
  char head[32];
  std::snprintf(head, sizeof head, "P_CHKREQ%8d", pid);
  return head + path;
}

// The pids of the processes in the node whose command line contains text.
std::vector<int> ProcessesWith(sim::Sandbox& node, const std::string& text) {
  const auto r = node.Run({"/usr/bin/pgrep", "-f", "--", text});
  std::vector<int> pids;
  std::istringstream lines(r.out);
  for (int pid; lines >> pid;) pids.push_back(pid);
  return pids;
}

// Waits (bounded) until no process of the node has text in its command line.
bool NoneLeft(sim::Sandbox& node, const std::string& text) {
  for (int i = 0; i < 500; ++i) {
    if (ProcessesWith(node, text).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A peer whose replication daemon accepts the connection and then never answers (the daemon is
// stopped: the kernel still accepts into its queue). "-k pre" gives up after rsync's I/O
// timeout instead of blocking for ever, and its rsync child does not outlive it.
TEST(HaUpdatePre, PeerThatNeverAnswersEndsTheHookAndLeavesNoChild) {
  SIM_REQUIRE_ROOT();
  ClusterSetup setup;
  setup.edit = [](sim::Scenario& active, sim::Scenario&) { active.run_timeout_s = 150; };
  auto pair = MakeCluster(setup);
  ASSERT_TRUE(pair);
  sim::Sandbox& a = pair->active();
  sim::Sandbox& b = pair->passive();
  ASSERT_EQ(b.Run({"/bin/sh", "-c", "kill -STOP $(cat /.sim/ha/rsyncd.pid)"}).status, 0);
  const auto run = a.RunUpdater({"-k", "pre"});
  // The hard pre-hook failed (not killed when the run's time was up).
  EXPECT_EQ(run.status, 255) << run.err;
  EXPECT_EQ(Logged(a, "Failed to sync the updated handle ais file to remote"), 1);
  EXPECT_TRUE(NoneLeft(a, "-ltsRcp"));
  EXPECT_TRUE(b.Calls(sim::kCrmNode).empty());

  // Killed while rsync waits for the peer: the rsync child goes with the run.
  sim::RunResult killed;
  std::thread runner([&] { killed = a.RunUpdater({"-k", "pre"}); });
  bool waiting = false;
  for (int i = 0; i < 2000 && !waiting; ++i) {
    waiting = !ProcessesWith(a, "-ltsRcp").empty();
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(waiting) << "rsync never started";
  const std::vector<int> updaters = ProcessesWith(a, "/volume1/upd@te/updater -k pre");
  ASSERT_FALSE(updaters.empty());
  // The oldest is the run itself; the others are its hook children.
  const int run_pid = *std::min_element(updaters.begin(), updaters.end());
  EXPECT_EQ(a.Run({"/bin/kill", "-KILL", std::to_string(run_pid)}).status, 0);
  runner.join();
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  EXPECT_TRUE(NoneLeft(a, "-ltsRcp")) << "rsync outlived the killed run";
  EXPECT_TRUE(NoneLeft(a, "/volume1/upd@te/updater -k pre")) << "a hook child outlived the killed run";
}

// A dispatch script that another user could have written (a "/tmp/ha" that others may write to,
// the user's own file in it) is neither edited nor sent to the peer, where it would run as root.
TEST(HaUpdatePre, DispatchScriptOthersCouldWriteIsNotSentToThePeer) {
  SIM_REQUIRE_ROOT();
  auto pair = MakeCluster({});
  ASSERT_TRUE(pair);
  sim::Sandbox& a = pair->active();
  sim::Sandbox& b = pair->passive();
  const auto peer_script = b.ReadFile(kScript);
  ASSERT_EQ(a.Run({"/bin/chmod", "0777", "/tmp/ha"}).status, 0);
  const std::string users = "#!/bin/sh\ntouch /etc/pwned\n";
  ASSERT_EQ(a.Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/sh", "-c",
                   "printf '" + users + "' > /tmp/ha/mine && mv -f /tmp/ha/mine " + kScript})
                .status,
            0);
  const auto run = a.RunUpdater({"-k", "pre"});
  EXPECT_EQ(run.status, 255) << run.err;
  EXPECT_EQ(Logged(a, "refuse to use /tmp/ha/handle_ais.sh"), 1);
  EXPECT_EQ(b.ReadFile(kScript), peer_script);
  EXPECT_EQ(a.ReadFile(kScript), "#!/bin/sh\ntouch /etc/pwned\n");
  EXPECT_TRUE(a.Calls(sim::kCrmNode).empty());
}

TEST(HaUpdatePre, BranchReachesThePeerAndRunsUntilThePeerIsOnlineAgain) {
  SIM_REQUIRE_ROOT();
  auto pair = MakeCluster({});
  ASSERT_TRUE(pair);
  sim::Sandbox& a = pair->active();
  sim::Sandbox& b = pair->passive();
  // The cluster tool prints the address with a line break: the destination is the bare address.
  ASSERT_EQ(a.ReadFile("/.sim/ha/tool/remote-drbdip"), "10.0.0.2\n");
  ASSERT_TRUE(b.WriteFile("/tmp/ha/ha_remote_busy", ""));
  // The peer's cluster tool does not tell its own name yet.
  ASSERT_TRUE(sim::SetToolAnswer(b, "--local-name", ""));

  const auto run = a.RunUpdater({"-k", "pre"});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string edited = a.ReadFile(kScript).value_or("");
  EXPECT_EQ(Count(edited, "\"UPDT_PRE\")"), 1);
  EXPECT_LT(edited.find("\"UPDT_PRE\")"), edited.find("\"STRUCT  \")"));
  EXPECT_EQ(b.ReadFile(kScript), edited);  // byte for byte
  const auto sent = a.Calls(sim::kCrmNode);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].argv, ElementsAre(::testing::_, "--node=nodeB", "--mesg=UPDT_PRE"));
  EXPECT_TRUE(a.Calls(sim::kHaToolPackage).empty());

  // The branch runs on the peer: it waits for the update file and the standby state ...
  ASSERT_TRUE(sim::WaitForText(b, sim::kHaDispatchLog, "[UPDT_PRE]"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(b.Exists("/tmp/ha/ha_remote_busy"));
  ASSERT_TRUE(sim::SetCrmStatus(b, "Node nodeB: standby\nOnline: [ nodeA ]\n"));
  ASSERT_TRUE(b.WriteFile("/upd@te_passv.pat", "patch"));
  // ... and for its own name, asked again on every pass ...
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(b.Exists("/tmp/ha/ha_remote_busy"));
  ASSERT_TRUE(sim::SetToolAnswer(b, "--local-name", "nodeB\n"));
  // ... then keeps the busy marker cleared ...
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(b.WriteFile("/tmp/ha/ha_remote_busy", ""));
    for (int wait = 0; wait < 2000 && b.Exists("/tmp/ha/ha_remote_busy"); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(b.Exists("/tmp/ha/ha_remote_busy"));
  }
  EXPECT_EQ(Count(b.ReadFile(sim::kHaDispatchLog).value_or(""), "peer online again"), 0);
  // ... until the peer is online again (a node name that only contains it does not count).
  ASSERT_TRUE(sim::SetCrmStatus(b, "Online: [ nodeA nodeBB ]\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Count(b.ReadFile(sim::kHaDispatchLog).value_or(""), "peer online again"), 0);
  ASSERT_TRUE(sim::SetCrmStatus(b, "Online: [ nodeA nodeB ]\n"));
  EXPECT_TRUE(sim::WaitForText(b, sim::kHaDispatchLog, "[UPDT_PRE] peer online again"));

  // A second run leaves one inserted branch on both nodes.
  const auto again = a.RunUpdater({"-k", "pre"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(a.ReadFile(kScript), edited);
  EXPECT_EQ(b.ReadFile(kScript), edited);
}

struct PatchCheckCase {
  std::string name;
  std::string status_json;  // the peer's web-API answer of NIMB.Core.Upgrade status
  int patch_check_status;
  char digit;
  bool patch_removed;
  std::string cluster_log;  // a line the peer's cluster log holds
};

TEST(HaPatchCheck, PeerAnswersTheRequesterWithItsCheckResult) {
  SIM_REQUIRE_ROOT();
  const std::string allowed = R"({"data": {"allow_upgrade": true}, "success": true})";
  const std::vector<PatchCheckCase> cases = {
      {"allowed", allowed, 0, '0', false, ""},
      {"refused by the update status", R"({"data":{"allow_upgrade":false},"success":true})", 0, '1', true,
       R"(error: {"data":{"allow_upgrade":false},"success":true})"},
      {"no volume space", R"({"error":"no enough volume space","data":{"allow_upgrade":false}})", 0, '2', true,
       "notice: Filesystem"},
      {"patch check fails", allowed, 1, '3', true, "notice: check patch failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterSetup setup;
    setup.pair.package = true;
    setup.pair.patch_check_status = c.patch_check_status;
    setup.edit = [&](sim::Scenario&, sim::Scenario& passive) {
      passive.files["/etc.defaults/VERSION"] = "productversion=\"7.0\"\n";
      passive.files["/volume1/upd@te.pat"] = std::string(1001, 'p');
      passive.files["/.sim/ha/webapi/NIMB.Core.Upgrade.status"] = c.status_json;
      // A link planted where the size file goes must not be written through.
      passive.files["/etc/victim"] = "untouched\n";
    };
    auto pair = MakeCluster(setup);
    ASSERT_TRUE(pair);
    sim::Sandbox& a = pair->active();
    sim::Sandbox& b = pair->passive();
    ASSERT_EQ(b.Run({"/bin/ln", "-s", "/etc/victim", "/tmp/server.pat.size"}).status, 0);

    const auto run = a.RunUpdater({"-k", "pre"});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string edited = a.ReadFile(kScript).value_or("");
    EXPECT_EQ(Count(edited, "\"P_CHKREQ\")"), 2);
    EXPECT_EQ(b.ReadFile(kScript), edited);
    EXPECT_TRUE(a.Calls(sim::kCrmNode).empty());  // the package variant sends no message
    EXPECT_TRUE(a.Calls(sim::kHaToolBuiltin).empty());

    const auto sent = sim::SendMessage(a, "nodeB", PatchCheckRequest(4242, "/volume1/upd@te.pat"));
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(WaitForPatchCheckAnswer(a), std::string("P_CHKRES\n4242\n") + c.digit);
    // The new branch answered, not the script's own one.
    EXPECT_THAT(b.ReadFile(sim::kHaDispatchLog).value_or(""), HasSubstr("[check patch_new]"));
    EXPECT_THAT(b.ReadFile(sim::kHaDispatchLog).value_or(""), ::testing::Not(HasSubstr("[check patch]\n")));
    EXPECT_EQ(b.ReadFile(sim::kWebApiSeenPatSize), "500\n");  // half the size unless 6.2.2
    EXPECT_FALSE(b.Exists("/tmp/server.pat.size"));
    EXPECT_EQ(b.ReadFile("/etc/victim"), "untouched\n");
    EXPECT_EQ(b.Exists("/volume1/upd@te.pat"), !c.patch_removed);
    if (!c.cluster_log.empty()) {
      EXPECT_THAT(b.ReadFile(sim::kHaClusterLog).value_or(""), HasSubstr(c.cluster_log));
    }
    if (c.patch_removed) {
      EXPECT_THAT(b.ReadFile(sim::kHaClusterLog).value_or(""),
                  HasSubstr("notice: check-pat failed: nimbupgrade --check-pat fail"));
    }
    const auto checks = b.Calls(sim::kPatchCheckTool);
    if (c.digit == '0' || c.digit == '3') {
      ASSERT_EQ(checks.size(), 1u);
      EXPECT_THAT(checks[0].argv, ElementsAre(::testing::_, "--check-pat", "/volume1/upd@te.pat"));
    } else {
      EXPECT_TRUE(checks.empty());
    }
  }
}

TEST(HaPatchCheck, MessagePathRunsNothingOnThePeer) {
  SIM_REQUIRE_ROOT();
  ClusterSetup setup;
  setup.pair.package = true;
  setup.pair.patch_check_status = 1;
  const std::string path = "/volume1/a b$(touch /tmp/pwned)`touch /tmp/pwned2`;touch /tmp/pwned3.pat";
  setup.edit = [&](sim::Scenario&, sim::Scenario& passive) {
    passive.files["/etc.defaults/VERSION"] = "productversion=\"6.2.2\"\n";
    passive.files[path] = std::string(64, 'p');
    passive.files["/.sim/ha/webapi/NIMB.Core.Upgrade.status"] = R"({"data":{"allow_upgrade":true}})";
  };
  auto pair = MakeCluster(setup);
  ASSERT_TRUE(pair);
  sim::Sandbox& a = pair->active();
  sim::Sandbox& b = pair->passive();
  ASSERT_EQ(a.RunUpdater({"-k", "pre"}).status, 0);
  // A link to a directory planted where the size file goes: the size file is not moved into it.
  ASSERT_EQ(b.Run({"/bin/sh", "-c", "mkdir /etc/victim.d && ln -s /etc/victim.d /tmp/server.pat.size"}).status, 0);
  ASSERT_EQ(sim::SendMessage(a, "nodeB", PatchCheckRequest(77, path)).status, 0);
  EXPECT_EQ(WaitForPatchCheckAnswer(a), "P_CHKRES\n77\n3");
  for (const char* planted : {"/tmp/pwned", "/tmp/pwned2", "/tmp/pwned3.pat"}) EXPECT_FALSE(b.Exists(planted));
  EXPECT_EQ(b.ReadFile(sim::kWebApiSeenPatSize), "64\n");  // the whole size on 6.2.2
  EXPECT_EQ(b.Run({"/bin/ls", "-A", "/etc/victim.d"}).out, "");
  EXPECT_EQ(b.Run({"/bin/sh", "-c", "ls -A /tmp | grep -c server.pat.size"}).out, "0\n");
  const auto checks = b.Calls(sim::kPatchCheckTool);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_THAT(checks[0].argv, ElementsAre(::testing::_, "--check-pat", path));
  EXPECT_FALSE(b.Exists(path));  // the failed update file is removed ...

  // ... but only a regular file: a link named by the message stays, and so does its target.
  ASSERT_EQ(b.Run({"/bin/ln", "-s", "/etc/keep", "/volume1/link.pat"}).status, 0);
  ASSERT_TRUE(b.WriteFile("/etc/keep", "keep\n"));
  ASSERT_EQ(a.Run({"/bin/sh", "-c", "rm -f /tmp/ha/.ha.patch.check.*"}).status, 0);
  ASSERT_EQ(sim::SendMessage(a, "nodeB", PatchCheckRequest(78, "/volume1/link.pat")).status, 0);
  EXPECT_EQ(WaitForPatchCheckAnswer(a), "P_CHKRES\n78\n3");
  EXPECT_TRUE(b.Exists("/volume1/link.pat"));
  EXPECT_EQ(b.ReadFile("/etc/keep"), "keep\n");
}

struct VariantCase {
  std::string name;
  bool package = false;
  bool running = true;
  bool role_active = true;
  std::map<std::string, std::string> tool;  // changed answers of the active node's cluster tool
  std::string client_password;              // the active node's rsync password, when wrong
  bool sed_fails = false;                   // the stream editor exits with 1
  int status = 0;
  std::string logged;
  bool tool_called = true;
  bool peer_has_branch = false;  // the peer's script holds the new branch afterwards
};

TEST(HaPreHooks, VariantsSkipsAndFailures) {
  SIM_REQUIRE_ROOT();
  const std::vector<VariantCase> cases = {
      {.name = "not running", .running = false, .tool_called = false},
      {.name = "passive node", .role_active = false, .tool_called = false},
      {.name = "degraded", .tool = {{"--status", "degraded\n"}}, .logged = "HA is not healthy(degraded), skip run pre hook"},
      {.name = "no status word", .tool = {{"--status", ""}}, .status = 255, .logged = "Failed to get HA status"},
      {.name = "no remote name", .tool = {{"--remote-name", "\n"}}, .status = 255,
       .logged = "Failed to get remote host name"},
      {.name = "no remote address", .tool = {{"--remote-drbdip", "\r\n"}}, .status = 255,
       .logged = "Failed to get remote drbd ip"},
      {.name = "address ending in CR LF", .tool = {{"--remote-drbdip", "10.0.0.2\r\n"}}, .peer_has_branch = true},
      {.name = "rsync refused (status 5)", .client_password = "wrong", .status = 255,
       .logged = "Failed to sync the updated handle ais file to remote"},
      {.name = "sed exits 1", .sed_fails = true, .status = 0},
      {.name = "package rsync refused", .package = true, .client_password = "wrong", .status = 255,
       .logged = "Failed to sync the updated handle ais file to remote"},
      {.name = "package healthy", .package = true, .peer_has_branch = true},
  };
  for (const VariantCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterSetup setup;
    setup.pair.package = c.package;
    setup.pair.client_password = c.client_password;
    setup.ha.running_marker = c.running;
    setup.ha.role_active = c.role_active;
    setup.kpti_support = false;
    setup.edit = [&](sim::Scenario& active, sim::Scenario&) {
      for (const auto& [option, text] : c.tool) active.files["/.sim/ha/tool/" + option.substr(2)] = text;
      if (c.sed_fails) active.stubs.push_back(sim::Stub{"/bin/sed", sim::StubAnswer{1, "", "sed: failed\n"}, {}, ""});
    };
    auto pair = MakeCluster(setup);
    ASSERT_TRUE(pair);
    sim::Sandbox& a = pair->active();
    sim::Sandbox& b = pair->passive();
    const auto run = a.RunUpdater({"-k", "pre"});
    EXPECT_EQ(run.status, c.status) << run.err;
    if (!c.logged.empty()) {
      EXPECT_EQ(Logged(a, c.logged), 1);
    }
    const char* tool = c.package ? sim::kHaToolPackage : sim::kHaToolBuiltin;
    const char* other = c.package ? sim::kHaToolBuiltin : sim::kHaToolPackage;
    EXPECT_EQ(!a.Calls(tool).empty(), c.tool_called);
    EXPECT_TRUE(a.Calls(other).empty());
    // A hard failure stops the rows after it: row 4 would keep the peer's disk information.
    EXPECT_EQ(a.Exists("/var/lib/ha/info_hd.remote"), c.status == 0 && c.running);
    if (c.status != 0) {
      EXPECT_EQ(Logged(a, "upgrade flow is interruptted by hard type pre-hook, err=255"), 1);
    }
    const std::string peer_script = b.ReadFile(kScript).value_or("");
    EXPECT_EQ(peer_script != sim::SampleDispatchScript(), c.peer_has_branch) << peer_script;
    if (c.sed_fails) {
      // The editor's status is not examined: the (unedited) script is copied and the peer told.
      EXPECT_EQ(a.Calls("/bin/sed").size(), 1u);
      EXPECT_EQ(a.Calls(sim::kCrmNode).size(), 1u);
      EXPECT_TRUE(sim::WaitForText(b, sim::kHaDispatchLog, "unknown message: UPDT_PRE"));
    }
  }
}

}  // namespace
}  // namespace oxn_test
