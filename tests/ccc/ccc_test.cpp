// Virtual-machine cluster coordination in a sandbox with the package's stand-in tools: the
// version comparison, the prechecks, the preparation with its tool preference, the rollback
// and the privilege bracket around the configuration tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <tuple>
#include <optional>
#include <string>
#include <vector>

#include "ccc/ccc.h"
#include "sim/clusters.h"
#include "sim/sandbox.h"

namespace {

using ::testing::ElementsAreArray;

// Non-root id used both as the owner of planted files and as the effective user and group in the
// privilege tests; the group id is the same number.
constexpr uid_t kUser = 1000;
const std::string kTool = sim::kCccClusterTool;
const std::string kGuest = sim::kCccGuestTool;
const std::string kSysPrep = sim::kCccSystemPrepareTool;
const std::string kPkgPrep = sim::kCccPackagePrepareTool;

// Every scenario gets a VERSION file that starts with the major version line, followed by the
// given build keys; with no argument that is build 42962, small-fix 0. It has no volumes and no
// updater.
sim::Scenario Host(const std::string& version = "buildnumber=\"42962\"\nsmallfixnumber=\"0\"\n") {
  sim::Scenario s;
  s.volumes = {};
  s.install_updater = false;
  s.files["/etc.defaults/VERSION"] = "majorversion=\"7\"\n" + version;
  return s;
}

// Unlinking first means a link already standing at the path is replaced rather than written
// through. The file is owned by uid for both user and group. An ASSERT failure here leaves only
// this helper, not the calling test.
void Put(const std::string& path, const std::string& content, uid_t uid = 0, mode_t mode = 0644) {
  unlink(path.c_str());
  {
    std::ofstream out(path, std::ios::binary);
    out << content;
  }
  ASSERT_EQ(chown(path.c_str(), uid, uid), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Counts matching syslog records rather than testing for one, so a message logged twice fails the
// exact counts below. A negative priority or facility matches any value.
int Logged(const sim::Sandbox& box, const std::string& text, int priority = -1, int facility = -1) {
  int n = 0;
  for (const auto& r : box.Syslog()) {
    if (r.text.find(text) != std::string::npos && (priority < 0 || r.priority == priority) &&
        (facility < 0 || r.facility == facility)) {
      ++n;
    }
  }
  return n;
}

struct VersionCase {
  std::string name;
  std::string version;                    // installed VERSION keys
  // When set, written at the override path and chowned to overrideOwner; when unset, the path is
  // left absent.
  std::optional<std::string> override_;   // the override file, root's own
  uid_t overrideOwner;
  // Expected CccCompareVersion result: 0 when the installed build is not older than the record, 2
  // when it is older, 1 when the build number cannot be read.
  int expected;
};

// With no usable override the record is build 23527, small-fix 0: 23527 gives 0, 23526 gives 2
// whatever its small-fix. The override only counts when it has both keys with values and is a
// root-owned regular file; otherwise the default record applies.
TEST(CccCompareVersion, InstalledBuildAgainstTheCompatibilityRecord) {
  SIM_REQUIRE_ROOT();
  const std::string o25000 = "vernum_compatible=\"25000\"\ncritnum_compatible=\"3\"\n";
  const std::vector<VersionCase> cases = {
      {"default record, equal", "buildnumber=\"23527\"\nsmallfixnumber=\"0\"\n", std::nullopt, 0, 0},
      {"default record, older", "buildnumber=\"23526\"\nsmallfixnumber=\"9\"\n", std::nullopt, 0, 2},
      {"no small-fix number", "buildnumber=\"23527\"\n", std::nullopt, 0, 0},
      {"override, small-fix below", "buildnumber=\"25000\"\nsmallfixnumber=\"2\"\n", o25000, 0, 2},
      {"override, small-fix equal", "buildnumber=\"25000\"\nsmallfixnumber=\"3\"\n", o25000, 0, 0},
      {"override, older build", "buildnumber=\"24999\"\nsmallfixnumber=\"9\"\n", o25000, 0, 2},
      {"override, newer build", "buildnumber=\"25001\"\nsmallfixnumber=\"0\"\n", o25000, 0, 0},
      {"override missing a key", "buildnumber=\"23527\"\n", "vernum_compatible=\"25000\"\n", 0, 0},
      {"override with an empty value", "buildnumber=\"23527\"\n",
       "vernum_compatible=\"25000\"\ncritnum_compatible=\"\"\n", 0, 0},
      {"override of another user", "buildnumber=\"23527\"\n", o25000, kUser, 0},
      {"no build number", "smallfixnumber=\"0\"\n", std::nullopt, 0, 1},
      {"empty build number", "buildnumber=\"\"\n", std::nullopt, 0, 1},
  };
  std::string error;
  auto box = sim::Sandbox::Create(Host(), &error);
  ASSERT_TRUE(box) << error;
  sim::RunInSandbox(*box, [&] {
    for (const VersionCase& c : cases) {
      SCOPED_TRACE(c.name);
      Put("/etc.defaults/VERSION", c.version);
      // Removed before every case so an override from the previous case cannot carry over.
      unlink("/tmp/ccc.compatibility.record.overwrite.qc");
      if (c.override_) Put("/tmp/ccc.compatibility.record.overwrite.qc", *c.override_, c.overrideOwner);
      EXPECT_EQ(CccCompareVersion(), c.expected);
    }
    // A link to root's own override file does not count either.
    Put("/etc.defaults/VERSION", "buildnumber=\"23527\"\n");
    Put("/tmp/record", o25000);
    ASSERT_EQ(symlink("/tmp/record", "/tmp/ccc.compatibility.record.overwrite.qc"), 0);
    EXPECT_EQ(CccCompareVersion(), 0);
  });
  // Four rows use the override, all at build 24999 to 25001: small-fix below, small-fix equal,
  // older build and newer build. The row owned by kUser and the link do not.
  EXPECT_EQ(Logged(*box, "use compatibility.record.overwrite.qc 25000:3"), 4);
  // Only the rows with no build number and an empty build number.
  EXPECT_EQ(Logged(*box, "Get buildnumber fail[0x"), 2);
  // The four table rows with only buildnumber 23527, plus the link case. The empty-build-number
  // row adds none, because the read stops at the missing build number.
  EXPECT_EQ(Logged(*box, "Get smallfixnumber fail[0x"), 5);
}

struct PrepareCase {
  std::string name;
  sim::VmCluster vm;
  std::string version;  // installed VERSION keys
  int expected;
  // Command lines the sandbox records from the cluster, guest and preparation tools, in order;
  // empty means none was run.
  std::vector<std::string> calls;
  // Must appear exactly once at LOG_ERR.
  std::string logged;
};

// Default cluster, optionally adjusted by a lambda before it is returned.
sim::VmCluster Vm(std::function<void(sim::VmCluster&)> change = {}) {
  sim::VmCluster vm;
  if (change) change(vm);
  return vm;
}

const std::string kCompatible = "buildnumber=\"42962\"\n";
// Below the default record of 23527, so CccCompareVersion returns 2 and the incompatible path is
// taken.
const std::string kIncompatible = "buildnumber=\"23000\"\n";

// On the incompatible path the cluster size is asked first: 1 only shuts guests down, 0 fails with
// -1, and 255 skips the check. Preparation then tries the system tool, then the package tool, then
// the cluster tool's --oxn-upgrade-prepare, and returns that tool's result.
TEST(CccUpgradePrepare, DecisionsAndToolPreference) {
  SIM_REQUIRE_ROOT();
  const std::vector<PrepareCase> cases = {
      {"compatible: guests shut down", Vm(), kCompatible, 0, {kGuest + " -S"},
       "New version OXN is compatible with current cluster"},
      {"compatible without the guest tool", Vm([](auto& v) { v.guest_tool.reset(); }), kCompatible, 0, {},
       "Failed to exec /var/packages/Hypervale/target/bin/nimbcccguest, file not exist"},
      {"a failing guest shutdown is no failure", Vm([](auto& v) { v.guest_tool = 1; }), kCompatible, 0,
       {kGuest + " -S"}, "Start to shutdown guests before upgrading"},
      {"forced incompatible on a compatible version", Vm([](auto& v) { v.force_incompatible = true; }), kCompatible,
       0, {kTool + " --cluster-size", kTool + " --oxn-upgrade-prepare"}, "CCC upgrade prepare success"},
      {"single host: guests shut down, nothing prepared", Vm([](auto& v) { v.cluster_size = 1; }), kIncompatible, 0,
       {kTool + " --cluster-size", kGuest + " -S"}, "New version OXN is incompatible but is in single host mode"},
      {"already in incompatible upgrading", Vm([](auto& v) { v.incompatible_upgrading = true; }), kIncompatible, 1,
       {}, "Cluster is already under incompatible upgrading..."},
      {"size unknown", Vm([](auto& v) { v.cluster_size = 0; }), kIncompatible, -1, {kTool + " --cluster-size"},
       "Failed to check cluster size"},
      {"old package: size skipped", Vm([](auto& v) { v.cluster_size = 255; }), kIncompatible, 0,
       {kTool + " --cluster-size", kTool + " --oxn-upgrade-prepare"}, "Old package version, skip check cluster size"},
      {"system preparation tool first", Vm([](auto& v) {
         // The system tool succeeds, so the package tool's 9 is never seen and it is not run.
         v.system_prepare_tool = 0;
         v.package_prepare_tool = 9;
       }),
       kIncompatible, 0, {kTool + " --cluster-size", kSysPrep}, "Cluster has 2 member, need to do upgrade prepare"},
      {"then the package's", Vm([](auto& v) { v.package_prepare_tool = 3; }), kIncompatible, 3,
       {kTool + " --cluster-size", kPkgPrep}, "CCC upgrade prepare result[3]"},
      {"then the cluster tool", Vm([](auto& v) { v.tool_prepare = 2; }), kIncompatible, 2,
       {kTool + " --cluster-size", kTool + " --oxn-upgrade-prepare"}, "CCC upgrade prepare result[2]"},
      {"no preparation tool", Vm([](auto& v) { v.cluster_tool = false; }), kIncompatible, 4, {},
       "Failed to find upgrade prepare binary"},
      {"a tool without a cluster tool", Vm([](auto& v) {
         // With no cluster tool there is no size query, and the package tool is still used.
         v.cluster_tool = false;
         v.package_prepare_tool = 0;
       }),
       kIncompatible, 0, {kPkgPrep}, "CCC upgrade prepare success"},
      {"version unreadable", Vm(), "smallfixnumber=\"1\"\n", -1, {}, "Failed to check compatible version"},
  };
  // A fresh sandbox per case keeps the marker file and the call log from leaking between cases.
  for (const PrepareCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Host(c.version);
    sim::AddVmCluster(s, c.vm);
    std::string error;
    auto box = sim::Sandbox::Create(s, &error);
    ASSERT_TRUE(box) << error;
    sim::RunInSandbox(*box, [&] {
      EXPECT_EQ(CccIsConfigured(), 1);
      EXPECT_EQ(CccUpgradePrepare(), c.expected);
    });
    EXPECT_THAT(sim::VmClusterCalls(*box), ElementsAreArray(c.calls));
    EXPECT_EQ(Logged(*box, c.logged, LOG_ERR), 1);
    // Logged once per run, including the runs that stop early.
    EXPECT_EQ(Logged(*box, "CCC host upgrade preparing...", LOG_ERR), 1);
    // A preparation that succeeded left the cluster in incompatible upgrading.
    const bool prepared = c.calls.size() > 0 && c.calls.back() != kGuest + " -S" && c.expected == 0;
    // The marker exists exactly when a preparation succeeded or the cluster already had it.
    EXPECT_EQ(box->Exists(sim::kCccIncompatibleMarker), prepared || c.vm.incompatible_upgrading);
  }
}

// A force marker owned by kUser, or a link to a root-owned file, must be ignored. A compatible
// version then stays on the compatible path in all three calls.
TEST(CccUpgradePrepare, PlantedForceMarkerDoesNotCount) {
  SIM_REQUIRE_ROOT();
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link to root's own file" : "a file of another user");
    auto s = Host(kCompatible);
    sim::AddVmCluster(s, Vm());
    std::string error;
    auto box = sim::Sandbox::Create(s, &error);
    ASSERT_TRUE(box) << error;
    sim::RunInSandbox(*box, [&] {
      if (link) {
        Put("/tmp/root-owned", "");
        ASSERT_EQ(symlink("/tmp/root-owned", sim::kCccForceMarker), 0);
      } else {
        Put(sim::kCccForceMarker, "", kUser);
      }
      EXPECT_EQ(CccPreHardCheck(), 0);
      EXPECT_EQ(CccPreSoftCheck(), 0);
      EXPECT_EQ(CccUpgradePrepare(), 0);
    });
    // The compatible path: nothing prepared, the guests shut down.
    EXPECT_THAT(sim::VmClusterCalls(*box), ElementsAreArray({kGuest + " -S"}));
    EXPECT_EQ(Logged(*box, "New version OXN is INCOMPATIBLE"), 0);
  }
}

struct CheckCase {
  std::string name;
  sim::VmCluster vm;
  std::string version;
  // Expected CccPreHardCheck and CccPreSoftCheck results for the same cluster and version.
  int hard, soft;
};

// The hard check returns the stop answer 1 or 2, passes 255 as 0, and turns 7 or an unknown size
// into -1. A missing cluster tool or an unreadable version is -1 for both checks.
TEST(CccPreChecks, HardAndSoft) {
  SIM_REQUIRE_ROOT();
  const std::vector<CheckCase> cases = {
      {"compatible", Vm(), kCompatible, 0, 0},
      {"already in incompatible upgrading", Vm([](auto& v) { v.incompatible_upgrading = true; }), kIncompatible, 0, 0},
      {"version unreadable", Vm(), "", -1, -1},
      {"single host", Vm([](auto& v) { v.cluster_size = 1; }), kIncompatible, 0, 0},
      {"old package", Vm([](auto& v) { v.cluster_size = 255; }), kIncompatible, 0, -1},
      {"size unknown", Vm([](auto& v) { v.cluster_size = 0; }), kIncompatible, -1, 1},
      {"all stopped", Vm(), kIncompatible, 0, 1},
      {"forced, all stopped", Vm([](auto& v) { v.force_incompatible = true; }), kCompatible, 0, 1},
      {"unhealthy", Vm([](auto& v) { v.all_vm_stop = 1; }), kIncompatible, 1, 1},
      {"guests running", Vm([](auto& v) { v.all_vm_stop = 2; }), kIncompatible, 2, 1},
      {"old package for the stop check", Vm([](auto& v) { v.all_vm_stop = 255; }), kIncompatible, 0, 1},
      {"unknown stop answer", Vm([](auto& v) { v.all_vm_stop = 7; }), kIncompatible, -1, 1},
      {"no cluster tool", Vm([](auto& v) { v.cluster_tool = false; }), kIncompatible, -1, -1},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Host(c.version);
    sim::AddVmCluster(s, c.vm);
    std::string error;
    auto box = sim::Sandbox::Create(s, &error);
    ASSERT_TRUE(box) << error;
    sim::RunInSandbox(*box, [&] {
      EXPECT_EQ(CccPreHardCheck(), c.hard);
      EXPECT_EQ(CccPreSoftCheck(), c.soft);
    });
    // Neither check may create the incompatible marker; only one the cluster started with may
    // exist afterwards.
    EXPECT_FALSE(box->Exists(sim::kCccIncompatibleMarker) && !c.vm.incompatible_upgrading);
  }
}

// Rollback returns 0 whatever status the tool exits with (5 in "tool fails"), and -1 only when the
// tool is absent. Where the tool exists, no marker remains afterwards.
TEST(CccRollback, RunsTheClusterToolWhateverItAnswers) {
  SIM_REQUIRE_ROOT();
  for (const auto& [name, vm, expected] : std::vector<std::tuple<std::string, sim::VmCluster, int>>{
           {"done", Vm([](auto& v) { v.incompatible_upgrading = true; }), 0},
           {"tool fails", Vm([](auto& v) { v.rollback = 5; }), 0},
           {"no cluster tool", Vm([](auto& v) {
              v.cluster_tool = false;
              v.incompatible_upgrading = true;
            }),
            -1},
       }) {
    SCOPED_TRACE(name);
    auto s = Host();
    sim::AddVmCluster(s, vm);
    std::string error;
    auto box = sim::Sandbox::Create(s, &error);
    ASSERT_TRUE(box) << error;
    // A structured binding cannot be captured by a lambda before C++20, so the expected value is
    // copied into an init-capture.
    sim::RunInSandbox(*box, [&, want = expected] { EXPECT_EQ(CccUpgradePrepareRollback(), want); });
    if (vm.cluster_tool) {
      EXPECT_THAT(sim::VmClusterCalls(*box), ElementsAreArray({kTool + " --oxn-upgrade-prepare-rollback"}));
      // vm.rollback keeps its default in the first row, so the exit status logged there is the
      // default one.
      EXPECT_EQ(Logged(*box, "CCC upgrade prepare rollback result[" + std::to_string(vm.rollback) + "]"), 1);
      EXPECT_FALSE(box->Exists(sim::kCccIncompatibleMarker));
    } else {
      EXPECT_EQ(Logged(*box, "Failed to exec " + kTool + ", file not exist"), 1);
    }
  }
}

// The info file and its directory are made root-only while the effective ids are kUser and the
// saved ones stay root. Both calls can read only by raising to root, and must put the effective
// ids back afterwards.
TEST(CccPrivilegeBracket, ReadsRootOnlyFilesAndPutsTheCallersIdsBack) {
  SIM_REQUIRE_ROOT();
  auto s = Host();
  sim::AddVmCluster(s, Vm([](auto& v) { v.incompatible_upgrading = true; }));
  std::string error;
  auto box = sim::Sandbox::Create(s, &error);
  ASSERT_TRUE(box) << error;
  sim::RunInSandbox(*box, [] {
    ASSERT_EQ(chmod(sim::kCccInfo, 0600), 0);
    ASSERT_EQ(chmod("/usr/nimb/etc/ccc", 0700), 0);
    // Effective ids of a user; the saved ones stay root.
    ASSERT_EQ(setresgid(static_cast<gid_t>(-1), kUser, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(setresuid(static_cast<uid_t>(-1), kUser, static_cast<uid_t>(-1)), 0);
    // Shows the file is unreadable without the bracket, so the result of 1 can only come from
    // raising.
    ASSERT_NE(faccessat(AT_FDCWD, sim::kCccInfo, R_OK, AT_EACCESS), 0);
    EXPECT_EQ(CccIsConfigured(), 1);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(geteuid(), kUser);
    EXPECT_EQ(getegid(), kUser);
    EXPECT_EQ(CccIsIncompatibleUpgrading(), 1);
    EXPECT_EQ(geteuid(), kUser);
    EXPECT_EQ(getegid(), kUser);
    uid_t r, e, saved;
    ASSERT_EQ(getresuid(&r, &e, &saved), 0);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(saved, 0u);
  });
  // Two raises per call (group, then user) and two on the way back (user to root, then group).
  EXPECT_EQ(Logged(*box, "WARNING: setresgid(-1, 0, -1)", LOG_INFO, LOG_AUTH), 2);
  EXPECT_EQ(Logged(*box, "WARNING: setresuid(-1, 0, -1)", LOG_INFO, LOG_AUTH), 4);
  EXPECT_EQ(Logged(*box, "ERROR:", -1, LOG_AUTH), 0);

  // A process that gave root up for good cannot raise its ids: logged, and the test fails
  // as it would without the bracket.
  sim::RunInSandbox(*box, [] {
    ASSERT_EQ(chmod(sim::kCccInfo, 0600), 0);
    ASSERT_EQ(setresgid(kUser, kUser, kUser), 0);
    ASSERT_EQ(setresuid(kUser, kUser, kUser), 0);
    EXPECT_EQ(CccIsConfigured(), 0);
    EXPECT_EQ(geteuid(), kUser);
  });
  // The first raise fails, so nothing needs undoing and no leave error is expected. Counts are
  // cumulative, because the same sandbox's syslog is reused.
  EXPECT_EQ(Logged(*box, "ERROR: setresgid(-1, 0, -1) [Operation not permitted]", LOG_ERR, LOG_AUTH), 1);
  EXPECT_EQ(Logged(*box, "ERROR: ENTERCriticalSection", LOG_ERR, LOG_AUTH), 1);
  EXPECT_EQ(Logged(*box, "ERROR: LEAVECriticalSection", LOG_ERR, LOG_AUTH), 0);

  // A process that gave the root user up for good but kept root as its real and saved group:
  // its group could be raised, but never put back once the user cannot follow. The call must
  // not leave it in the root group.
  sim::RunInSandbox(*box, [] {
    ASSERT_EQ(chmod(sim::kCccInfo, 0600), 0);
    ASSERT_EQ(setresgid(static_cast<gid_t>(-1), kUser, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(setresuid(kUser, kUser, kUser), 0);
    EXPECT_EQ(CccIsConfigured(), 0);
    EXPECT_EQ(getegid(), kUser);
    EXPECT_EQ(geteuid(), kUser);
  });
  EXPECT_EQ(Logged(*box, "ERROR: setresuid(-1, 0, -1) [Operation not permitted]", LOG_ERR, LOG_AUTH), 1);
  // The second enter error, after the one from the previous run.
  EXPECT_EQ(Logged(*box, "ERROR: ENTERCriticalSection", LOG_ERR, LOG_AUTH), 2);
  EXPECT_EQ(Logged(*box, "ERROR: LEAVECriticalSection", LOG_ERR, LOG_AUTH), 0);
}

// runccc matches "yes" in any case, quoted or not. Any other value, a missing key or a missing
// file gives 0.
TEST(CccIsConfigured, OnlyRunCccYes) {
  SIM_REQUIRE_ROOT();
  for (const auto& [name, content, expected] : std::vector<std::tuple<std::string, std::optional<std::string>, int>>{
           {"yes", "runccc=\"yes\"\n", 1}, {"YES", "runccc=YES\n", 1}, {"no", "runccc=\"no\"\n", 0},
           {"no key", "other=\"yes\"\n", 0}, {"no file", std::nullopt, 0}}) {
    SCOPED_TRACE(name);
    auto s = Host();
    if (content) s.files[sim::kCccInfo] = *content;
    // This overload builds its own sandbox from the scenario.
    sim::RunInSandbox(s, [want = expected] { EXPECT_EQ(CccIsConfigured(), want); });
  }
}

TEST(CccUpgradePrepareStatus, MapsResultsToExitStatuses) {
  // 0 and 1 map to 0, 2 to 56 and 3 to 58. Everything else seen here, including -1 and 255, maps
  // to 57. The function is pure, so no root is needed.
  const std::vector<std::pair<int, int>> cases = {{0, 0}, {1, 0}, {2, 56}, {3, 58}, {4, 57}, {-1, 57}, {255, 57}};
  for (const auto& [result, status] : cases) EXPECT_EQ(CccUpgradePrepareStatus(result), status) << result;
}

}  // namespace
