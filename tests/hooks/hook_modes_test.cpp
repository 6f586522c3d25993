// "updater -k pre" and "updater -k post" end to end on appliances with a virtual-machine
// cluster and a high-availability cluster (the cluster software's stand-ins).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/clusters.h"
#include "sim/sandbox.h"
#include "tests/driver/driver_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using oxn_test::kUpdateDir;

const std::string kTool = sim::kCccClusterTool;
const std::string kSysPrep = sim::kCccSystemPrepareTool;

// A unit whose installed build (20000) is older than what the cluster is compatible with, so
// the virtual-machine analysis takes the incompatible path, and every build-filtered row runs.
sim::Scenario OldUnit() {
  sim::Scenario s = oxn_test::NormalAppliance();
  s.files["/etc.defaults/VERSION"] =
      "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"GM\"\nbuildnumber=\"20000\"\nsmallfixnumber=\"0\"\n";
  return s;
}

struct HookRun {
  std::unique_ptr<sim::Sandbox> box;
  sim::RunResult result;
  int Logged(const std::string& text) const {
    int n = 0;
    for (const auto& r : box->Syslog()) n += r.text.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
};

// Builds the unit, starts the cluster daemons when asked, and runs the command (by default
// the installed updater with the options).
HookRun RunIn(const sim::Scenario& s, const std::vector<std::string>& options, bool haDaemons = false,
          std::vector<std::string> command = {}) {
  HookRun run;
  std::string error;
  run.box = sim::Sandbox::Create(s, &error);
  if (!run.box) {
    ADD_FAILURE() << error;
    return run;
  }
  if (haDaemons && !sim::StartHaDaemons(*run.box)) ADD_FAILURE() << "cluster daemons did not start";
  if (command.empty()) command = {s.update_dir + "/updater"};
  command.insert(command.end(), options.begin(), options.end());
  run.result = run.box->Run(command);
  return run;
}

struct PreCase {
  std::string name;
  sim::VmCluster vm;
  int status;
  std::vector<std::string> calls;
};

TEST(HookModes, PreHookExitStatusFollowsTheClusterPreparation) {
  SIM_REQUIRE_ROOT();
  const auto vm = [](int prepare, int size = 3) {
    sim::VmCluster v;
    v.cluster_size = size;
    v.system_prepare_tool = prepare;
    return v;
  };
  const std::vector<PreCase> cases = {
      {"prepared", vm(0), 0, {kTool + " --cluster-size", kSysPrep}},
      {"tool status 2", vm(2), 56, {kTool + " --cluster-size", kSysPrep}},
      {"tool status 3", vm(3), 58, {kTool + " --cluster-size", kSysPrep}},
      {"tool status 9", vm(9), 57, {kTool + " --cluster-size", kSysPrep}},
      {"cluster size unknown", vm(0, 0), 57, {kTool + " --cluster-size"}},
  };
  for (const PreCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = OldUnit();
    sim::AddVmCluster(s, c.vm);
    const HookRun run = RunIn(s, {"-k", "pre"});
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, c.status);
    EXPECT_THAT(sim::VmClusterCalls(*run.box), ElementsAreArray(c.calls));
    EXPECT_EQ(run.box->Exists(sim::kCccIncompatibleMarker), c.status == 0);
    // A refusal stops the table at its first row: the build-filtered rows never start.
    const int later = c.status == 0 ? 1 : 0;
    EXPECT_EQ(run.Logged("execute hook action for version: 23722"), later);
    EXPECT_EQ(run.Logged("execute hook action for version: 25000"), later);
    EXPECT_EQ(run.Logged("upgrade flow is interruptted by hard type pre-hook, err=" + std::to_string(c.status)),
              1 - later);
    EXPECT_FALSE(run.box->ReadFile("/tmp/update.progress").has_value());
  }
}

// A hook whose child process is killed by a signal did not do its work: through the real
// "updater -k pre", the virtual-machine preparation tool kills the hook process that runs it.
// The hard row stops the table like a failure and the run exits with 255.
TEST(HookModes, HardHookKilledBySignalStopsThePreHooks) {
  SIM_REQUIRE_ROOT();
  auto s = OldUnit();
  sim::VmCluster vm;
  vm.system_prepare_tool = 0;
  sim::AddVmCluster(s, vm);
  s.files[sim::kCccSystemPrepareTool] = "#!/bin/sh\necho killed > /tmp/hook-killed\nkill -KILL $PPID\n";
  const HookRun run = RunIn(s, {"-k", "pre"});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 255) << run.result.err;
  EXPECT_TRUE(run.box->Exists("/tmp/hook-killed"));
  EXPECT_EQ(run.Logged("ended by signal 9"), 1);
  EXPECT_EQ(run.Logged("upgrade flow is interruptted by hard type pre-hook, err=-1"), 1);
  EXPECT_FALSE(run.box->Exists(sim::kCccIncompatibleMarker));
  // The rows after the first never start.
  EXPECT_EQ(run.Logged("execute hook action for version"), 0);
}

TEST(HookModes, FailingHardHookStillFailsWhenTheCallerIgnoresSigchld) {
  SIM_REQUIRE_ROOT();
  auto s = OldUnit();
  sim::VmCluster vm;
  vm.system_prepare_tool = 3;
  sim::AddVmCluster(s, vm);
  // perl sets SIGCHLD to "ignore", which the updater inherits across exec.
  const HookRun run = RunIn(s, {"-k", "pre"}, false,
                        {"/usr/bin/perl", "-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or exit 126", kUpdateDir + "/updater"});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 58) << run.result.err;
  EXPECT_THAT(sim::VmClusterCalls(*run.box), ElementsAre(kTool + " --cluster-size", kSysPrep));
}

TEST(HookModes, HardHookFailureStopsTheRest) {
  SIM_REQUIRE_ROOT();
  auto s = OldUnit();
  sim::AddHaCluster(s, {});  // without the cluster tool: row 2 cannot read the cluster's status
  const HookRun run = RunIn(s, {"-k", "pre"}, true);
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 255);
  EXPECT_EQ(run.Logged("Failed to get HA status"), 1);
  EXPECT_EQ(run.Logged("upgrade flow is interruptted by hard type pre-hook, err=255"), 1);
  // Row 4 would have copied the peer's disk information.
  EXPECT_FALSE(run.box->Exists("/var/lib/ha/info_hd.remote"));
  EXPECT_EQ(run.Logged("execute hook action for version"), 0);
}

TEST(HookModes, HighAvailabilityUnits) {
  SIM_REQUIRE_ROOT();
  struct Case {
    std::string name;
    bool roleActive;
    bool remoteInfo;
    std::vector<std::string> calls;  // of the virtual-machine tools
  };
  for (const Case& c : std::vector<Case>{
           {"active node prepares the cluster and keeps the peer's disk information", true, true,
            {kTool + " --cluster-size", kTool + " --oxn-upgrade-prepare"}},
           {"passive node skips the cluster", false, true, {}},
           {"a failed copy is only logged", true, false, {kTool + " --cluster-size", kTool + " --oxn-upgrade-prepare"}},
       }) {
    SCOPED_TRACE(c.name);
    auto s = OldUnit();
    sim::HaCluster ha;
    ha.role_active = c.roleActive;
    if (!c.remoteInfo) ha.remote_info.reset();
    sim::AddHaCluster(s, ha);
    // A degraded cluster: the high-availability rows 2 and 3 skip.
    s.files["/usr/nimb/nimbha/sbin/nimbha"] = "#!/bin/sh\necho degraded\n";
    sim::AddVmCluster(s, {});
    const HookRun run = RunIn(s, {"-k", "pre"}, true);
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_THAT(sim::VmClusterCalls(*run.box), ElementsAreArray(c.calls));
    EXPECT_EQ(run.Logged("Passvie node for NHA, skip virtualization analyze"), c.roleActive ? 0 : 1);
    if (c.remoteInfo) {
      EXPECT_EQ(run.box->ReadFile("/var/lib/ha/info_hd.remote"), *ha.remote_info);
    } else {
      EXPECT_EQ(run.Logged("Failed to copy /tmp/ha/info_hd.remote"), 1);
    }
    EXPECT_EQ(run.Logged("execute hook action for version: 25000"), 1);
  }
}

TEST(HookModes, PostHookRollsThePreparationBackAndNeverFails) {
  SIM_REQUIRE_ROOT();
  struct Case {
    std::string name;
    sim::VmCluster vm;
    std::vector<std::string> calls;
    bool failed;
  };
  sim::VmCluster prepared;
  prepared.incompatible_upgrading = true;
  sim::VmCluster toolFails = prepared;
  toolFails.rollback = 4;
  sim::VmCluster noTool = prepared;
  noTool.cluster_tool = false;
  sim::VmCluster notConfigured = prepared;
  notConfigured.configured = false;
  for (const Case& c : std::vector<Case>{
           {"rolled back", prepared, {kTool + " --oxn-upgrade-prepare-rollback"}, false},
           {"tool status is not examined", toolFails, {kTool + " --oxn-upgrade-prepare-rollback"}, false},
           {"no cluster tool", noTool, {}, true},
           {"no cluster", notConfigured, {}, false},
       }) {
    SCOPED_TRACE(c.name);
    auto s = OldUnit();
    sim::AddVmCluster(s, c.vm);
    sim::AddHaCluster(s, {});  // without the cluster tool, a walked pre table would fail
    const HookRun run = RunIn(s, {"-k", "post"});
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_THAT(sim::VmClusterCalls(*run.box), ElementsAreArray(c.calls));
    EXPECT_EQ(run.box->Exists(sim::kCccIncompatibleMarker), c.calls.empty());
    EXPECT_EQ(run.Logged("Failed to rollback upgrade prepare, ret: -1"), c.failed ? 1 : 0);
    EXPECT_EQ(run.Logged("post-hook of version 0 failed, err=255"), c.failed ? 1 : 0);
  }
}

}  // namespace
