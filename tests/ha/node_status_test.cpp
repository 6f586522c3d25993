// Node and cluster states from the cluster software's files: status lines -> status bits ->
// node state -> cluster state -> passive server, with the daemons alive or not.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/ha/ha.h"
#include "tests/ha/ha_test_util.h"

namespace ha_test {
namespace {

constexpr const char* kNoFile = "<none>";

// One row: the files written for a case, whether each daemon's pid file names a live process, and
// every expected answer. Bits seen in the rows: ONLINE gives 0x04, OFFLINE 0x08, OFFLINE UNCLEAN
// 0x0A, ONFAIL 0x20, PENDING ONLINE 0x44, and "STANDBY online" 0x10, without the ONLINE bit.
struct NodeCase {
  std::string name;
  std::string status;  // node status file, kNoFile for none
  std::string conf;    // cluster configuration
  std::string self;    // saved host name file
  bool corosync = true, pacemaker = true;
  std::string hostA, hostB;  // names whose status bits are checked
  int bitsA, bitsB;
  // Besides 1 to 4, the rows expect 0 (no status file, a host not in the configuration, or no
  // deciding word), 5 after OFFLINE STANDBY, 6 after OFFLINE with or without UNCLEAN, and 7 after
  // ONFAIL.
  int local, remote, host0, host1;  // node states 1 to 4
  // passive is -1 in the rows with a dead daemon or a failed peer, and 0 when host1 has no
  // configured name.
  int cluster, passive;
};

// The configuration most rows use: nodeA is host0, nodeB is host1.
const std::string kAB = "host0=\"nodeA\"\nhost1=\"nodeB\"\n";

// The child exits at once and is reaped, so the returned pid names no live process; an unreaped
// zombie's pid would still exist for kill(pid, 0).
pid_t DeadPid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status;
  waitpid(pid, &status, 0);
  return pid;
}

TEST(HaNodeStatus, StatusLinesToNodeAndClusterStates) {
  SIM_REQUIRE_ROOT();
  const std::vector<NodeCase> cases = {
      {"both online", "nodeA: ONLINE\nnodeB: ONLINE\n", kAB, "nodeA\n", true, true, "nodeA", "nodeB",
       0x04, 0x04, 3, 3, 3, 3, 1, 1},
      {"second offline and unclean", "nodeA: ONLINE\nnodeB: OFFLINE UNCLEAN\n", kAB, "nodeA\n", true, true,
       "nodeA", "nodeB", 0x04, 0x0A, 3, 6, 3, 6, 2, 1},
      {"second failed", "nodeA: ONLINE\nnodeB: ONFAIL\n", kAB, "nodeA\n", true, true, "nodeA", "nodeB",
       0x04, 0x20, 3, 7, 3, 7, 3, -1},
      {"second without a name in the configuration", "nodeA: ONLINE\nnodeB: ONLINE\n", "host0=\"nodeA\"\nhost1=\n",
       "nodeA\n", true, true, "nodeA", "nodeB", 0x04, 0x04, 3, 2, 3, 2, 5, 0},
      {"names with blanks are taken exactly", "node A: ONLINE\n nodeB: ONLINE\nnodeB: OFFLINE STANDBY\n",
       "host0=\"node A\"\nhost1=\"nodeB\"\n", "node A\n", true, true, "node A", " nodeB", 0x04, 0x04, 3, 5, 3, 5,
       2, 1},
      {"lines without a colon are ignored, the last line of a name counts",
       "nodeA ONFAIL\nnodeA: OFFLINE\nnodeA: PENDING ONLINE\nnodeB: ONLINE UNCLEAN\n", kAB, "nodeA\n", true, true,
       "nodeA", "nodeB", 0x44, 0x06, 4, 4, 4, 4, 2, 1},
      {"no deciding word", "nodeA: ONLINE\nnodeB: STANDBY online\n", kAB, "nodeA\n", true, true, "nodeA", "nodeB",
       0x04, 0x10, 3, 0, 3, 0, 2, 1},
      {"this node is host1", "nodeA: ONLINE\nnodeB: OFFLINE\n", kAB, "nodeB\n", true, true, "nodeA", "nodeB",
       0x04, 0x08, 6, 3, 3, 6, 2, 1},
      {"this node is not in the configuration", "nodeA: ONLINE\nnodeB: ONLINE\n", kAB, "nodeC\n", true, true,
       "nodeA", "nodeB", 0x04, 0x04, 0, 0, 3, 3, 1, 1},
      {"no status file", kNoFile, kAB, "nodeA\n", true, true, "nodeA", "nodeB", 0, 0, 0, 0, 0, 0, 2, 1},
      {"only corosync alive", "nodeA: ONLINE\nnodeB: ONLINE\n", kAB, "nodeA\n", true, false, "nodeA", "nodeB",
       0x04, 0x04, 1, 2, 1, 2, 4, -1},
      {"only pacemaker alive", "nodeA: ONLINE\nnodeB: ONLINE\n", kAB, "nodeA\n", false, true, "nodeA", "nodeB",
       0x04, 0x04, 1, 2, 1, 2, 4, -1},
      {"no daemon alive", "nodeA: ONLINE\nnodeB: ONLINE\n", kAB, "nodeA\n", false, false, "nodeA", "nodeB",
       0x04, 0x04, 1, 2, 1, 2, 4, -1},
  };
  auto s = Unit();
  s.files["/usr/nimb/etc/packages/TwinGuard/"] = "";
  sim::RunInSandbox(s, [&](sim::Sandbox&) {
    ASSERT_EQ(mkdir("/tmp/ha", 0755), 0);
    // The test's own pid serves as a live daemon's pid.
    const pid_t alive = getpid();
    const pid_t dead = DeadPid();
    for (const NodeCase& c : cases) {
      SCOPED_TRACE(c.name);
      // A cached host name wins over the configuration, so without this removal the previous row's
      // names would carry into this one.
      unlink("/tmp/.ha.conf");
      unlink(sim::kHaNodeStatus);
      if (c.status != kNoFile) Put(sim::kHaNodeStatus, c.status);
      Put(sim::kHaConf, c.conf);
      // The saved name picks which configured host is local: with "nodeB" the local state is
      // host1's (6) and the remote state is host0's (3).
      Put("/tmp/.ha.hostname.original", c.self);
      Put(sim::kCorosyncPid, std::to_string(c.corosync ? alive : dead) + "\n");
      Put(sim::kPacemakerPid, std::to_string(c.pacemaker ? alive : dead) + "\n");

      EXPECT_EQ(HACrmNodeStatusGet(c.hostA.c_str()), c.bitsA);
      EXPECT_EQ(HACrmNodeStatusGet(c.hostB.c_str()), c.bitsB);
      EXPECT_EQ(HADaemonsAlive(), c.corosync && c.pacemaker ? 1 : 0);
      EXPECT_EQ(HANodeStatusGet(HA_NODE_LOCAL), c.local);
      EXPECT_EQ(HANodeStatusGet(HA_NODE_REMOTE), c.remote);
      EXPECT_EQ(HANodeStatusGet(HA_NODE_HOST0), c.host0);
      EXPECT_EQ(HANodeStatusGet(HA_NODE_HOST1), c.host1);
      EXPECT_EQ(HANodeStatusGet(0), 0);
      // Selector 0 answers 0 in every row; selector 5 answers 2 once either pid file names the
      // reaped child.
      EXPECT_EQ(HANodeStatusGet(5), c.corosync && c.pacemaker ? 0 : 2);
      EXPECT_EQ(HAClusterStatusGet(), c.cluster);
      EXPECT_EQ(HAHasPassiveServer(), c.passive);
    }
  });
}

TEST(HaNodeStatus, LogsDaemonMismatchUnknownLocalNodeAndBits) {
  SIM_REQUIRE_ROOT();
  auto s = Unit();
  sim::HaCluster ha;
  ha.saved_hostname = "nodeC\n";
  ha.node_status = "nodeA: ONLINE\nnodeB: OFFLINE UNCLEAN\n";
  sim::AddHaCluster(s, ha);
  std::string error;
  auto box = sim::Sandbox::Create(s, &error);
  ASSERT_TRUE(box) << error;
  // Only corosync is started here, so the daemons are not alive and the log receives the
  // "corosync:1. pcmk:0." line.
  ASSERT_TRUE(sim::StartHaDaemons(*box, true, false));
  sim::RunInSandbox(*box, [] {
    EXPECT_EQ(HADaemonsAlive(), 0);
    EXPECT_EQ(HAClusterStatusGet(), 4);
  });
  // The counts cover everything the sandbox has logged so far, so the later counts include this
  // first run's records.
  EXPECT_EQ(CountLogged(*box, "[HA-ERROR] ha.cpp:", LOG_ERR), 2);
  EXPECT_EQ(CountLogged(*box, ": ERROR. corosync:1. pcmk:0.", LOG_ERR), 2);

  // With both daemons up, the saved name nodeC matches no configured host, so the local state is 0
  // and an info record is logged; nodeB's OFFLINE UNCLEAN gives state 6 and bits 0xa.
  ASSERT_TRUE(sim::StartHaDaemons(*box));
  sim::RunInSandbox(*box, [] {
    EXPECT_EQ(HADaemonsAlive(), 1);
    EXPECT_EQ(HANodeStatusGet(HA_NODE_LOCAL), 0);
    EXPECT_EQ(HANodeStatusGet(HA_NODE_HOST1), 6);
    EXPECT_EQ(HACrmNodeStatusGet(nullptr), 0);
  });
  EXPECT_EQ(CountLogged(*box, "[HA-INFO] ha_node.cpp:", LOG_INFO), 2);
  EXPECT_EQ(CountLogged(*box, ": Failed to check node 1", LOG_INFO), 1);
  EXPECT_EQ(CountLogged(*box, ": node:4. crmst:0xa", LOG_INFO), 1);
  EXPECT_EQ(CountLogged(*box, "[HA-ERROR] ha_node.cpp:", LOG_ERR), 1);  // the missing host name
  EXPECT_EQ(CountLogged(*box, ": Invalid argument", LOG_ERR), 1);
}

}  // namespace
}  // namespace ha_test
