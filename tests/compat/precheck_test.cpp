// The compatibility precheck through the real "updater -p -l <code>" in the appliance sandbox:
// every blocking check refusing alone and the order between them, the warning stage's texts and
// their order, the catalogue languages, and the cases where nothing is to be said.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/clusters.h"
#include "sim/compat.h"
#include "sim/services.h"
#include "sim/storage.h"
#include "tests/compat/compat_fixture.h"

namespace oxn_test {
namespace {

using ::testing::ElementsAre;

// LeaveFree(kLunLimit) sits exactly at the limit, 100 MiB, and so is examined. kLunLimit + 4096 in
// LunRoomBoundary lies above it and is not.
constexpr std::uint64_t kLunLimit = 104857600;  // free bytes at or below which LUNs are checked

// The list-item markup wraps each package name. Expected package lists are runs of these items
// closed by "<br>".
std::string Item(const std::string& name) { return "<li style=\"list-style-position: inside;\">" + name + "</li>"; }

// Replaces only the first "%s", so a second "%s" stays as text, and a text without one comes back
// unchanged. For example, "need %s" with "OXN 6.0-7321" gives "need OXN 6.0-7321".
std::string Render(const std::string& text, const std::string& arg) {
  const auto at = text.find("%s");
  return at == std::string::npos ? text : text.substr(0, at) + arg + text.substr(at + 2);
}

// Leaves exactly free bytes on /volume1 once the appliance exists.
std::function<void(sim::Sandbox&)> LeaveFree(std::uint64_t free) {
  // Runs on the created sandbox, since free space depends on the live volume. ASSERT_TRUE leaves
  // only this lambda, so a failed fill is recorded while the run still goes ahead.
  return [free](sim::Sandbox& box) {
    std::string error;
    ASSERT_TRUE(sim::FillVolume(box, "/volume1", free, &error)) << error;
  };
}

sim::VmCluster VmClusterRefusing() {
  sim::VmCluster vm;
  vm.force_incompatible = true;  // the new version counts as incompatible with the cluster
  vm.cluster_size = 2;
  vm.all_vm_stop = 2;  // some virtual machines still run
  return vm;
}

sim::VmCluster VmClusterWarning() {
  sim::VmCluster vm = VmClusterRefusing();
  vm.all_vm_stop = 0;  // all stopped: the hard check passes, the soft check warns
  return vm;
}

// The service's base file says "yes". Together with a cluster, build 15016 refuses this, while
// build 15017 does not, as ChecksThatDoNotRefuse shows.
void AddLdapServer(sim::Scenario& s) { sim::AddService(s, "ldap-server", {sim::ServiceBaseFile("yes"), "", ""}); }

TEST(CompatPrecheck, CleanSystemSaysNothing) {
  SIM_REQUIRE_ROOT();
  // Even with nothing to say, the reason file is written with the leading note, can_continue=yes
  // and an empty reason.
  const auto run = RunPrecheck(CleanAppliance(), {"-l", "enu"});
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.ReasonText(), "leading_note=" + Enu().at("must_read_description_short") + "\ncan_continue=yes\nreason=\n");
  EXPECT_FALSE(run.Logged("Inform user or block update flow"));
  EXPECT_TRUE(run.Logged("[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]"));
  EXPECT_THAT(sim::PackageToolCalls(*run.box), ElementsAre());  // no cluster: not asked
}

// setup changes the scenario before the sandbox exists. prepare, which may be empty, acts on the
// live sandbox. reason is the exact expected reason text, and logged is a syslog fragment.
struct BlockingCase {
  std::string name;
  std::function<void(sim::Scenario&)> setup;
  std::function<void(sim::Sandbox&)> prepare;
  std::string reason;
  std::string logged;
};

TEST(CompatPrecheck, EachBlockingCheckRefusesAlone) {
  SIM_REQUIRE_ROOT();
  // Each case trips exactly one blocking check on an otherwise clean appliance. That lets the
  // expected reason and log line be tied to that check alone.
  const std::vector<BlockingCase> cases = {
      {"virtual-machine cluster not ready", [](sim::Scenario& s) { sim::AddVmCluster(s, VmClusterRefusing()); }, {},
       Enu().at("vmm_incompatible_upgrade_suggest"), "vmm related check fail 2."},
      {"installed version too old",
       [](sim::Scenario& s) { s.files["/etc.defaults/VERSION"] = InstalledVersion(7320, 6, 2); }, {},
       Render(Enu().at("not_enough_version"), "OXN 6.0-7321"), "Version not enough"},
      {"LUN on a volume with 100 MiB free", [](sim::Scenario& s) { sim::AddLunConfig(s, "/volume1", 1); },
       LeaveFree(kLunLimit), Enu().at("full_volume_desc") + "<br>[/volume1]",
       "Out of free space for iSCSI LUN updater. root path: /volume1"},
      {"LUN on a small second volume, the roomy first one not examined",
       [](sim::Scenario& s) {
         // A 64 MiB volume is below kLunLimit without any filling, while /volume1 keeps its 256
         // MiB. The table is built again after the push so that it includes /volume2.
         s.volumes.push_back({"/volume2", 64ull << 20});
         sim::AddVolumeTable(s);
         sim::AddLunConfig(s, "/volume1", 1);
         sim::AddLunConfig(s, "/volume2", 2);
       },
       {}, Enu().at("full_volume_desc") + "<br>[/volume2]", "Out of free space for iSCSI LUN updater. root path: /volume2"},
      {"LUN in the older layout", [](sim::Scenario& s) { sim::AddLunConfig(s, "/volume1", 3, true); },
       LeaveFree(4096), Enu().at("full_volume_desc") + "<br>[/volume1]",
       "Failed to pass free volume space hard check for iSCSI LUN updater."},
      {"directory server on a cluster node",
       [](sim::Scenario& s) {
         sim::AddHaCluster(s, {});
         s.files["/etc.defaults/VERSION"] = InstalledVersion(15016);
         AddLdapServer(s);
       },
       {}, Enu().at("ldap_with_nha_desc") + "<br>", "Failed to check ldap server enable state."},
      {"package a cluster cannot carry",
       [](sim::Scenario& s) {
         sim::AddHaCluster(s, {});
         sim::AddPackage(s, "Broadmere", "2.0.1", false);
       },
       {}, Render(Enu().at("not_supported_pkg_for_nha"), "Broadmere"), "Failed to check if any conflict pkg exists."},
      {"disaster recovery running", [](sim::Scenario& s) { sim::SetDisasterRecovery(s, true); }, {},
       Enu().at("block_new_oxn_dr_desc") + "<br>", "Failed to upgrade due to some reason in K7DR."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = CleanAppliance();
    c.setup(s);
    const auto run = RunPrecheck(s, {"-l", "enu"}, c.prepare);
    ASSERT_TRUE(run.box);
    // 62 is the refusal result. The reason file then holds only can_continue and reason, without
    // the leading note that Warned expects.
    EXPECT_EQ(run.result.status, 62);
    EXPECT_EQ(run.Reason(), Refused(c.reason));
    EXPECT_TRUE(run.Logged(c.logged));
    EXPECT_FALSE(run.Logged("Inform user or block update flow"));  // the warning stage never ran
  }
}

// Several blocking conditions are set at once. Only the first in the updater's order may show, and
// the log proves that the later checks never ran.
TEST(CompatPrecheck, FirstRefusalWins) {
  SIM_REQUIRE_ROOT();
  {
    SCOPED_TRACE("virtual-machine cluster before the installed version and disaster recovery");
    auto s = CleanAppliance();
    sim::AddVmCluster(s, VmClusterRefusing());
    s.files["/etc.defaults/VERSION"] = InstalledVersion(7320, 6, 2);
    sim::SetDisasterRecovery(s, true);
    const auto run = RunPrecheck(s);
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 62);
    EXPECT_EQ(run.Reason(), Refused(Enu().at("vmm_incompatible_upgrade_suggest")));
    // The version check's log line is absent, so that check was never reached after the cluster
    // refusal.
    EXPECT_FALSE(run.Logged("orgOXNVersion"));
    EXPECT_FALSE(run.Logged("Failed to upgrade due to some reason in K7DR."));
  }
  {
    SCOPED_TRACE("installed version before the LUN room and the cluster package");
    auto s = CleanAppliance();
    s.files["/etc.defaults/VERSION"] = InstalledVersion(5564, 5, 2);
    sim::AddLunConfig(s, "/volume1", 1);
    sim::AddHaCluster(s, {});
    sim::AddPackage(s, "Broadmere", "2.0.1");
    const auto run = RunPrecheck(s, {}, LeaveFree(kLunLimit));
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 62);
    // Installed 5.2 build 5564 names "OXN 5.2-5565", while 6.2 build 7320 names "OXN 6.0-7321".
    EXPECT_EQ(run.Reason(), Refused(Render(Enu().at("not_enough_version"), "OXN 5.2-5565")));
    EXPECT_FALSE(run.Logged("Out of free space for iSCSI LUN updater."));
    // No call to the package tool shows that the cluster-package check never ran.
    EXPECT_THAT(sim::PackageToolCalls(*run.box), ElementsAre());
  }
}

struct WarningCase {
  std::string name;
  std::function<void(sim::Scenario&)> setup;
  // The expected reason goes into Warned. The leading note is always there, even when the reason
  // is empty.
  std::string reason;  // empty: nothing to say, result 0
};

TEST(CompatPrecheck, WarningsAreGatheredInOrder) {
  SIM_REQUIRE_ROOT();
  const std::string never = Enu().at("never_support_desc");
  const std::string incompatible = Enu().at("incompatible_desc");
  const std::string volume = Enu().at("full_volume_desc") + "<br>";
  const std::string quire = Enu().at("update_to_quire3") + "<br>";
  const std::string quireCloud = Enu().at("update_to_quire3_and_replace_cloud") + "<br>";
  const std::string cluster = Enu().at("vmm_will_enter_incompatible_after_update_desc") + "<br>";
  // The archive claims 200000 KiB of packages, which this test expects the check to find too large
  // for /volume1.
  const auto noRoom = [](sim::Scenario& s) { s.files[kUpdateDir + "/VERSION"] = ArchiveVersion(200000); };
  const std::vector<WarningCase> cases = {
      {"only Traffiq enabled", [](sim::Scenario& s) { sim::AddPackage(s, "Traffiq", "1.0"); },
       never + Item("Traffiq") + "<br>"},
      {"both package lists, a disabled package left out",
       [](sim::Scenario& s) {
         for (const char* id : {"GateSentry", "Nubilo", "PastKeeper", "MarvelCrate"}) sim::AddPackage(s, id, "1.0");
         sim::AddPackage(s, "Cumulo", "1.0", false);
       },
       incompatible + Item("MarvelCrate") + Item("Nubilo") + "<br>" + never + Item("Past Keeper") +
           Item("Gate Sentry") + "<br>"},
      {"no room for the packages", noRoom, volume},
      {"Quire 2.4.1", [](sim::Scenario& s) { sim::AddPackage(s, "Tabulo", "2.4.1", false); }, quire},
      {"Quire 1.0 with the file-sync server",
       [](sim::Scenario& s) {
         sim::AddPackage(s, "Tabulo", "1.0");
         sim::AddPackage(s, "SkyDepot", "4.0", false);
       },
       quireCloud},
      {"Quire 3.0", [](sim::Scenario& s) { sim::AddPackage(s, "Tabulo", "3.0", false); }, ""},
      {"Quire 0.9", [](sim::Scenario& s) { sim::AddPackage(s, "Tabulo", "0.9", false); }, ""},
      {"virtual-machine cluster of several hosts", [](sim::Scenario& s) { sim::AddVmCluster(s, VmClusterWarning()); },
       cluster},
      {"everything at once",
       [&noRoom](sim::Scenario& s) {
         sim::AddVmCluster(s, VmClusterWarning());
         sim::AddPackage(s, "Tabulo", "2.0", false);
         noRoom(s);
         sim::AddPackage(s, "Traffiq", "1.0");
       },
       never + Item("Traffiq") + "<br>" + volume + quire + cluster},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = CleanAppliance();
    c.setup(s);
    const auto run = RunPrecheck(s, {"-l", "enu"});
    ASSERT_TRUE(run.box);
    // Warnings end with 62 as refusals do. Only an empty reason gives 0.
    EXPECT_EQ(run.result.status, c.reason.empty() ? 0 : 62);
    EXPECT_EQ(run.Reason(), Warned(c.reason));
    EXPECT_EQ(run.Logged("Inform user or block update flow"), !c.reason.empty());
    EXPECT_FALSE(run.box->Exists("/tmp/update.message"));  // the warnings are for the reason file only
  }
}

TEST(CompatPrecheck, LunRoomBoundary) {
  SIM_REQUIRE_ROOT();
  auto s = CleanAppliance();
  // The same scenario, with its one-section LUN file, is reused for the first block, and only the
  // free space decides.
  sim::AddLunConfig(s, "/volume1", 1);
  {
    SCOPED_TRACE("one block more than the limit: not examined");
    const auto run = RunPrecheck(s, {}, LeaveFree(kLunLimit + 4096));
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.Reason(), Warned(""));
  }
  {
    SCOPED_TRACE("a LUN file without sections");
    auto empty = CleanAppliance();
    // A LUN file with zero sections at exactly the limit is examined but holds no LUN, so the run
    // passes.
    sim::AddLunConfig(empty, "/volume1", 0);
    const auto run = RunPrecheck(empty, {}, LeaveFree(kLunLimit));
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 0);
  }
}

// Volume table rows that the volume list cannot take (a device path longer than the record's
// 31 characters, a mount point that is no volume path or does not fit the record) do not hide a
// LUN on a full volume of another row: such rows are logged and skipped.
TEST(CompatPrecheck, LunOnAFullVolumeIsFoundBesideRowsTheListCannotTake) {
  SIM_REQUIRE_ROOT();
  const std::string volume1 = "/dev/vg1/volume_1 /volume1 normal none loc-internal cnr-internal\n";
  const std::string volume2 = "/dev/vg1/volume_2 /volume2 normal none loc-internal cnr-internal\n";
  struct Case {
    std::string name;
    std::string table;
    std::string skipped;  // the row logged as not checked; empty: none
  };
  const std::string longMount = "/volume3/" + std::string(23, 'm');  // 32 characters
  const std::vector<Case> cases = {
      {"device path of 36 characters",
       volume1 + "/dev/mapper/cachedev_volume_group_01 /volume2 normal none loc-internal cnr-internal\n", ""},
      {"snapshot mount point",
       "/dev/vg1/snap_2 /volume1.snap_2 normal none loc-internal cnr-internal\n" + volume1 + volume2,
       "/volume1.snap_2"},
      {"mount point with a letter after the number",
       volume1 + volume2 + "/dev/vg1/volume_1a /volume1a normal none loc-internal cnr-internal\n", "/volume1a"},
      {"mount point of 32 characters",
       volume1 + "/dev/vg1/long " + longMount + " normal none loc-internal cnr-internal\n" + volume2, longMount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = CleanAppliance();
    s.volumes.push_back({"/volume2", 64ull << 20});
    // The table replaces the one CleanAppliance built. Each version keeps a /volume2 row that the
    // LUN check can find, and the 64 MiB volume is below kLunLimit.
    s.files[sim::kVolumeTableFile] = c.table;
    sim::AddLunConfig(s, "/volume2", 1);
    const auto run = RunPrecheck(s, {"-l", "enu"});
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 62);
    EXPECT_EQ(run.Reason(), Refused(Enu().at("full_volume_desc") + "<br>[/volume2]"));
    EXPECT_TRUE(run.Logged("Out of free space for iSCSI LUN updater. root path: /volume2"));
    // No skip line is checked for the first case. Its long device path is on the only /volume2
    // row, yet the LUN there is still found.
    if (!c.skipped.empty()) {
      EXPECT_TRUE(run.Logged("Volume table row of [" + c.skipped + "] not checked for iSCSI LUNs"));
    }
  }
}

// A volume table that cannot be read at all (here a link in a shared folder that belongs to
// another user, which is never followed) leaves the LUNs unchecked: the update is refused.
TEST(CompatPrecheck, UnreadableVolumeTableRefuses) {
  SIM_REQUIRE_ROOT();
  auto s = CleanAppliance();
  const std::string table = s.files.at(sim::kVolumeTableFile);
  s.files.erase(sim::kVolumeTableFile);
  s.files["/run/nimbstorage/volumetab.real"] = table;
  const auto run = RunPrecheck(s, {"-l", "enu"}, [](sim::Sandbox& box) {
    // The folder is made sticky and world-writable, and the table becomes a link owned by uid
    // 65534. This is the link the comment above says is never followed.
    ASSERT_EQ(box.Run({"/bin/sh", "-c",
                       "chmod 1777 /run/nimbstorage && ln -s volumetab.real /run/nimbstorage/volumetab && "
                       "chown -h 65534 /run/nimbstorage/volumetab"})
                  .status,
              0);
  });
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 62);
  // Without a readable table, no LUN text can be chosen: the reason file holds can_continue=no and
  // no reason key.
  EXPECT_EQ(run.Reason(), (std::map<std::string, std::string>{{"can_continue", "no"}}));
  EXPECT_TRUE(run.Logged("Failed to read the volume table for the iSCSI LUN check"));
  EXPECT_TRUE(run.Logged("Failed to pass free volume space hard check for iSCSI LUN updater."));
  EXPECT_FALSE(run.Logged("Inform user or block update flow"));
}

TEST(CompatPrecheck, ChecksThatDoNotRefuse) {
  SIM_REQUIRE_ROOT();
  {
    SCOPED_TRACE("build 7321 needs no intermediate release");
    auto s = CleanAppliance();
    s.files["/etc.defaults/VERSION"] = InstalledVersion(7321, 6, 2);
    const auto run = RunPrecheck(s);
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_FALSE(run.Logged("orgOXNVersion"));
  }
  {
    SCOPED_TRACE("the operating-system name of the model file");
    auto s = CleanAppliance();
    // os_name in the model file replaces the "OXN" prefix in the named release, and installed 4.3
    // needs "NimbOS 5.0".
    s.files["/etc.defaults/VERSION"] = InstalledVersion(3776, 4, 3);
    s.files["/etc.defaults/nimbinfo.conf"] += "os_name=\"NimbOS\"\n";
    const auto run = RunPrecheck(s);
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.Reason(), Refused(Render(Enu().at("not_enough_version"), "NimbOS 5.0")));
    EXPECT_TRUE(run.Logged("orgOXNVersion=403"));
  }
  {
    SCOPED_TRACE("directory server on a cluster node of build 15017");
    auto s = CleanAppliance();
    sim::AddHaCluster(s, {});
    s.files["/etc.defaults/VERSION"] = InstalledVersion(15017);
    AddLdapServer(s);
    const auto run = RunPrecheck(s);
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 0);
    // Build 15017 lets the directory server pass. The cluster-package check then asks the package
    // tool exactly once, for Broadmere's version.
    EXPECT_THAT(sim::PackageToolCalls(*run.box), ElementsAre("version Broadmere"));
  }
  {
    SCOPED_TRACE("virtual-machine cluster checks that fail are only logged");
    auto s = CleanAppliance();
    sim::VmCluster vm = VmClusterRefusing();
    vm.cluster_tool = false;  // both checks answer -1
    sim::AddVmCluster(s, vm);
    const auto run = RunPrecheck(s);
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.Reason(), Warned(""));
    // Both cluster checks fail with -1 and only log it. The result stays 0 and the reason is
    // empty.
    EXPECT_TRUE(run.Logged("Unknown error -1 when precheck"));
    EXPECT_TRUE(run.Logged("VMM precheck softcheck error: [-1]."));
  }
  {
    SCOPED_TRACE("disaster recovery with its skip marker");
    auto s = CleanAppliance();
    // The third argument sets the skip marker, with which disaster recovery no longer refuses.
    sim::SetDisasterRecovery(s, true, true);
    const auto run = RunPrecheck(s);
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 0);
  }
}

TEST(CompatPrecheck, PassiveNodeLeavesTheOldReasonFile) {
  SIM_REQUIRE_ROOT();
  auto s = CleanAppliance();
  sim::HaCluster ha;
  // A passive cluster node runs no checks. Disaster recovery is not reported, and the earlier
  // reason file stays byte for byte.
  ha.role_active = false;
  sim::AddHaCluster(s, ha);
  sim::SetDisasterRecovery(s, true);
  s.files[sim::kReasonFile] = "can_continue=no\nreason=from an earlier run\n";
  const auto run = RunPrecheck(s);
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.ReasonText(), "can_continue=no\nreason=from an earlier run\n");
  EXPECT_FALSE(run.Logged("Failed to upgrade due to some reason in K7DR."));
}

TEST(CompatPrecheck, Languages) {
  SIM_REQUIRE_ROOT();
  auto s = CleanAppliance();
  sim::SetDisasterRecovery(s, true);
  s.files[sim::kReasonFile] = "can_continue=no\nreason=from an earlier run\n";
  {
    SCOPED_TRACE("German");
    const auto run = RunPrecheck(s, {"-l", "ger"});
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 62);
    EXPECT_EQ(run.Reason(), Refused(Ger().at("block_new_oxn_dr_desc") + "<br>"));
  }
  struct Missing {
    std::string code;
    std::string logged;
  };
  // "fra" has no catalogue. "../ger" and "ger/.." are refused as codes, so no path is built from
  // them.
  const std::vector<Missing> missing = {
      {"fra", "Failed to get strings! /volume1/upd@te/texts/fra/strings"},
      {"../ger", "not a language code: [../ger]"},
      {"ger/..", "not a language code: [ger/..]"},
  };
  for (const auto& m : missing) {
    SCOPED_TRACE(m.code);
    const auto run = RunPrecheck(s, {"-l", m.code});
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 62);
    EXPECT_FALSE(run.ReasonText().has_value());  // removed, and no check ran to write it again
    EXPECT_TRUE(run.Logged(m.logged));
    EXPECT_TRUE(run.Logged("Failed to get strings!"));
    EXPECT_FALSE(run.Logged("Failed to upgrade due to some reason in K7DR."));
  }
  {
    SCOPED_TRACE("a code of more than 7 characters is cut");
    // A nine-character code is cut to its first seven, "gerxxxx", which is given a copy of the
    // German catalogue.
    auto cut = s;
    sim::AddCatalogue(cut, "gerxxxx", Ger());
    const auto run = RunPrecheck(cut, {"-l", "gerxxxxyz"});
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.Reason(), Refused(Ger().at("block_new_oxn_dr_desc") + "<br>"));
  }
}

TEST(CompatPrecheck, CatalogueTextsAreNeverFormats) {
  SIM_REQUIRE_ROOT();
  auto s = CleanAppliance();
  auto hostile = Enu();
  // Catalogue texts are data. Only the first "%s" receives the argument, and the other directives
  // come out verbatim.
  hostile["not_enough_version"] = "%n%s%s%d%p";
  sim::AddCatalogue(s, "enu", hostile);
  s.files["/etc.defaults/VERSION"] = InstalledVersion(7320, 6, 2);
  const auto run = RunPrecheck(s);
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 62);
  EXPECT_EQ(run.Reason(), Refused("%nOXN 6.0-7321%s%d%p"));

  auto noPlaceholder = Enu();
  // A text without "%s" is shown as is, without the package name put in.
  noPlaceholder["not_supported_pkg_for_nha"] = "Remove the <b>%d</b> package first (%n).";
  auto cluster = CleanAppliance();
  sim::AddCatalogue(cluster, "enu", noPlaceholder);
  sim::AddHaCluster(cluster, {});
  sim::AddPackage(cluster, "Broadmere", "2.0.1");
  const auto clusterRun = RunPrecheck(cluster);
  ASSERT_TRUE(clusterRun.box);
  EXPECT_EQ(clusterRun.result.status, 62);
  EXPECT_EQ(clusterRun.Reason(), Refused("Remove the <b>%d</b> package first (%n)."));
}

TEST(CompatPrecheck, MissingCatalogueKeys) {
  SIM_REQUIRE_ROOT();
  auto s = CleanAppliance();
  auto partial = Enu();
  partial.erase("not_enough_version");
  partial.erase("never_support_desc");
  sim::AddCatalogue(s, "enu", partial);
  s.files["/etc.defaults/VERSION"] = InstalledVersion(7320, 6, 2);
  sim::AddPackage(s, "Bellwire", "1.0");
  const auto run = RunPrecheck(s);
  ASSERT_TRUE(run.box);
  // Without its text the version refusal cannot be shown: the run goes on to the warnings, where
  // the package list stands without its heading.
  EXPECT_EQ(run.result.status, 62);
  EXPECT_EQ(run.Reason(), Warned(Item("Bellwire") + "<br>"));
  // The missing version text is logged as a key lookup failure. Since the blocking check cannot
  // show its refusal, the run falls through to the warnings.
  EXPECT_TRUE(run.Logged("Failed to find key [0x2000"));
}

TEST(CompatPrecheck, UnreadableArchiveRecord) {
  SIM_REQUIRE_ROOT();
  auto s = CleanAppliance();
  s.files.erase(kUpdateDir + "/VERSION");
  const auto run = RunPrecheck(s);
  ASSERT_TRUE(run.box);
  EXPECT_EQ(run.result.status, 62);
  // Without the archive's VERSION, the soft check fails with result 62 and no reason file is
  // written.
  EXPECT_TRUE(run.Logged("Failed to get patch info, errorNum = 7"));
  EXPECT_TRUE(run.Logged("soft check failed"));
  EXPECT_FALSE(run.ReasonText().has_value());
}

// A reason file that cannot be written costs the text, never the result.
long OwnerOfReasonFile(const sim::Sandbox& box) {
  struct stat st {};
  return ::lstat(box.HostPath(sim::kReasonFile).c_str(), &st) == 0 && S_ISREG(st.st_mode)
             ? static_cast<long>(st.st_uid)
             : -1;
}

TEST(CompatPrecheck, FailedReasonStoresNeverChangeTheResult) {
  SIM_REQUIRE_ROOT();
  auto s = CleanAppliance();
  // A directory planted at the path (with a file in it) no longer makes the stores fail: it is
  // removed at the start and the reason file written; the results are the same.
  s.files[std::string(sim::kReasonFile) + "/keep"] = "";
  {
    SCOPED_TRACE("refusal");
    auto dr = s;
    sim::SetDisasterRecovery(dr, true);
    const auto run = RunPrecheck(dr);
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 62);
    EXPECT_FALSE(run.Logged("Failed to set key value ["));
    EXPECT_TRUE(run.Logged("Failed to upgrade due to some reason in K7DR."));
    EXPECT_EQ(run.Reason(), Refused(Enu().at("block_new_oxn_dr_desc") + "<br>"));
  }
  {
    SCOPED_TRACE("nothing to say");
    const auto run = RunPrecheck(s);
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_FALSE(run.Logged("Failed to set key value ["));
    // The file written after the planted directory is removed is a regular file owned by root.
    EXPECT_EQ(OwnerOfReasonFile(*run.box), 0);
  }
}

// A program started without a directory in its command word works in the target volume's
// "upd@te" directory, wherever the caller stands.
TEST(CompatPrecheck, ProgramWithoutDirectoryUsesTheTargetVolume) {
  SIM_REQUIRE_ROOT();
  auto s = CleanAppliance();
  s.volumes.push_back({"/volume2", 64ull << 20});
  s.files["/volume2/upd@te/"] = "";
  std::string error;
  auto box = sim::Sandbox::Create(s, &error);
  ASSERT_TRUE(box) << error;
  // A copy in /usr/bin lets the bare command word "updater" be found on the search path.
  ASSERT_EQ(box->Run({"/bin/cp", kUpdateDir + "/updater", "/usr/bin/updater"}).status, 0);
  // Run from /volume2 with no volume given, the program uses the target volume's "upd@te"
  // directory, which has the catalogue, and writes the reason file.
  EXPECT_EQ(box->Run({"updater", "-p"}, "/volume2").status, 0);
  EXPECT_TRUE(box->Exists(sim::kReasonFile));
  // /volume2/upd@te holds no catalogue, whatever the caller's working directory holds.
  EXPECT_EQ(box->Run({"updater", "-v", "/volume2", "-p"}, "/volume1/upd@te").status, 62);
  // The failed run leaves no reason file, as in the Languages cases, where it is removed and no
  // check writes it again.
  EXPECT_FALSE(box->Exists(sim::kReasonFile));
}

}  // namespace
}  // namespace oxn_test
