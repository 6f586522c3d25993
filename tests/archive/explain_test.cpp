// oxn-archive explain agrees with the real updater and changes nothing: for each scenario the
// program's prediction (pre-check status and reason file, the full update's status and
// "extramsg", the status the user interface ends with) is compared with "updater -p" and the full
// update run in a fresh appliance of the same scenario; a run of explain leaves every file under
// /tmp, the update directory and the volume, the mount table, the boot disk image and syslog as
// they were; and the same appliance seen as a tree through --root gives the same answer.
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/archive.h"
#include "sim/clusters.h"
#include "sim/compat.h"
#include "tests/archive/archive_fixture.h"
#include "tests/compat/compat_fixture.h"

namespace {

using archive_test::Inputs;
using archive_test::Spit;

// The program as the sandbox installs it (the appliance sees no build tree under the host's /tmp).
constexpr const char* kExplain = sim::kArchiveToolPath;

struct JsonPut {
  void operator()(json_object* o) const { json_object_put(o); }
};
using Json = std::unique_ptr<json_object, JsonPut>;

json_object* Get(json_object* o, const char* key) {
  json_object* v = nullptr;
  return json_object_object_get_ex(o, key, &v) ? v : nullptr;
}
std::string Str(json_object* o, const char* key) {
  json_object* v = Get(o, key);
  return v != nullptr && json_object_is_type(v, json_type_string) ? json_object_get_string(v) : "";
}
int Int(json_object* o, const char* key) {
  json_object* v = Get(o, key);
  return v != nullptr && json_object_is_type(v, json_type_int) ? json_object_get_int(v) : -1;
}

struct Prediction {
  sim::RunResult run;
  Json json;
};

Prediction RunExplain(sim::Sandbox& box, std::vector<std::string> extra = {}) {
  Prediction p;
  std::vector<std::string> argv = {kExplain, "explain", oxn_test::kUpdateDir, "--json"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  p.run = box.Run(argv);
  p.json.reset(json_tokener_parse(p.run.out.c_str()));
  EXPECT_TRUE(p.json) << p.run.out << p.run.err;
  return p;
}

// Whether a run asked the virtual-machine cluster to prepare (which changes the cluster).
bool PreparedTheCluster(const sim::Sandbox& box) {
  for (const auto& r : box.Syslog()) {
    if (r.text.find("CCC host upgrade preparing...") != std::string::npos) return true;
  }
  return false;
}

// The calls of programs that change the cluster: its preparation and the guests' shutdown.
std::vector<std::string> ClusterChanges(const sim::Sandbox& box) {
  std::vector<std::string> changes;
  for (const auto& c : box.Calls()) {
    const bool prepare = c.program == sim::kCccSystemPrepareTool || c.program == sim::kCccPackagePrepareTool;
    bool argument = false;
    for (const auto& a : c.argv) argument |= a == "--oxn-upgrade-prepare" || (c.program == sim::kCccGuestTool && a == "-S");
    if (prepare || argument) changes.push_back(c.program);
  }
  return changes;
}

// "extramsg" of "/tmp/update.message", or nothing.
std::optional<std::string> ExtraMessage(const sim::Sandbox& box) {
  const auto text = box.ReadFile("/tmp/update.message");
  const std::string head = "extramsg=\"";
  if (!text) return std::nullopt;
  const size_t at = text->find(head);
  if (at == std::string::npos) return std::nullopt;
  const size_t end = text->find("\"\n", at + head.size());
  return text->substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size());
}

// An appliance of the normal kind with the archive made by create from in (after edit), the
// pre-check's catalogues, volume table and package tool, changed by change first.
struct Made {
  Inputs in;
  sim::Scenario scenario;
};
std::unique_ptr<Made> MakeAppliance(const std::function<void(Inputs&, oxn::archive::CreateOptions&)>& edit,
                                    const std::function<void(sim::Scenario&)>& change) {
  auto made = std::make_unique<Made>();
  auto options = made->in.Options();
  if (edit) edit(made->in, options);
  const auto created = oxn::archive::Create(options);
  EXPECT_TRUE(created.ok) << created.error;
  made->scenario = archive_test::ApplianceWith(options.out, 256ull << 20);
  if (change) change(made->scenario);
  sim::AddCatalogue(made->scenario, "enu", oxn_test::Enu());
  sim::AddCatalogue(made->scenario, "ger", oxn_test::Ger());
  sim::AddVolumeTable(made->scenario);
  sim::AddPackageTool(made->scenario);
  return made;
}

void SetArchiveKey(oxn::archive::CreateOptions& o, const std::string& key, const std::string& value) {
  for (auto& [k, v] : o.set) {
    if (k == key) v = value;
  }
}

struct Row {
  const char* name;
  std::function<void(Inputs&, oxn::archive::CreateOptions&)> archive;
  std::function<void(sim::Scenario&)> appliance;
  std::string language;
  // The statuses the scenario is built to give (so that a row cannot pass on the wrong path).
  int precheck, update, status;
  bool clusterPrepared = false;  // the update asks the virtual-machine cluster to prepare
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"clean update", nullptr, nullptr, "enu", 0, 0, 0},
      {"incoming build not newer", [](Inputs&, auto& o) { SetArchiveKey(o, "buildnumber", "42962"); }, nullptr, "enu",
       0, 10, 10},
      {"installed build needs a stepping stone", nullptr,
       [](sim::Scenario& s) { s.files["/etc.defaults/VERSION"] = oxn_test::InstalledVersion(7000, 6, 0); }, "enu", 62,
       20, 62},
      {"model mismatch", [](Inputs&, auto& o) { SetArchiveKey(o, "unique", "nimb_x86_64_ds2"); }, nullptr, "enu", 0,
       12, 12},
      {"system partition too small",
       nullptr,
       [](sim::Scenario& s) {
         s.partitions = sim::UsualSystemDisk();
         s.partitions[0].sectors = 4096;  // 2 MiB: less than the archive's size and the reserve
       },
       "enu", 0, 16, 16},
      // 25 MiB of packages on a 64 MiB volume that also holds them in the update directory:
      // less than twice their size is free, yet the update has room.
      {"volume too small for the packages",
       [](Inputs& in, auto&) { Spit(in.dir / "packages/big.spk", std::string(25u << 20, 'p')); },
       [](sim::Scenario& s) { s.volumes = {{"/volume1", 64ull << 20}}; }, "enu", 62, 0, 0},
      {"iSCSI LUN on a full volume", nullptr,
       [](sim::Scenario& s) {
         s.volumes = {{"/volume1", 64ull << 20}};
         sim::AddLunConfig(s, "/volume1", 1);
       },
       "ger", 62, 0, 62},
      {"disaster recovery running", nullptr, [](sim::Scenario& s) { sim::SetDisasterRecovery(s, true); }, "enu", 62, 0,
       62},
      // A configured cluster that the new system is compatible with: nothing to say in the
      // pre-check, the update asks the cluster to prepare (which explain must never do).
      {"virtual-machine cluster", nullptr, [](sim::Scenario& s) { sim::AddVmCluster(s, sim::VmCluster{}); }, "enu",
       0, 0, 0, true},
  };
  return rows;
}

TEST(ArchiveExplain, PredictsWhatThePrecheckAndTheFullUpdateDo) {
  SIM_REQUIRE_ROOT();
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    const auto made = MakeAppliance(row.archive, row.appliance);
    std::string error;

    // The prediction, in an appliance of its own.
    auto box = sim::Sandbox::Create(made->scenario, &error);
    ASSERT_TRUE(box) << error;
    const Prediction p = RunExplain(*box, {"--language", row.language});
    ASSERT_TRUE(p.json);
    json_object* j = p.json.get();
    EXPECT_THAT(ClusterChanges(*box), ::testing::IsEmpty());
    EXPECT_FALSE(PreparedTheCluster(*box));
    box.reset();

    // The real runs, as the user interface makes them: the pre-check, then the update.
    auto real = sim::Sandbox::Create(made->scenario, &error);
    ASSERT_TRUE(real) << error;
    const auto pre = real->RunUpdater({"-p", "-l", row.language});
    const auto reason = real->ReadFile(sim::kReasonFile);
    const auto reasonKeys = sim::ReadReasonFile(*real);
    const auto update = real->RunUpdater({});
    const bool blocked = reasonKeys && reasonKeys->count("can_continue") != 0 && reasonKeys->at("can_continue") == "no";
    const int uiStatus = blocked ? 62 : update.status;

    EXPECT_EQ(pre.status, row.precheck);
    EXPECT_EQ(update.status, row.update) << update.err;
    EXPECT_EQ(uiStatus, row.status);

    json_object* pj = Get(j, "precheck");
    json_object* rf = Get(pj, "reason_file");
    EXPECT_EQ(Int(j, "precheck_status"), pre.status);
    if (json_object_get_boolean(Get(rf, "written"))) {
      EXPECT_EQ(reason, std::optional<std::string>(Str(rf, "text")));
    } else {
      EXPECT_EQ(reason, std::nullopt);
    }
    EXPECT_EQ(Int(j, "update_status"), update.status);
    const std::optional<std::string> message = ExtraMessage(*real);
    json_object* up = Get(j, "update");
    EXPECT_EQ(Get(up, "extramsg") == nullptr ? std::nullopt : std::optional<std::string>(Str(up, "extramsg")), message);
    EXPECT_EQ(Int(j, "status"), uiStatus);
    EXPECT_EQ(p.run.status, uiStatus) << p.run.err;
    EXPECT_EQ(PreparedTheCluster(*real), row.clusterPrepared);
    EXPECT_EQ(json_object_get_boolean(Get(up, "vm_cluster_prepare_asked")), row.clusterPrepared);

    // Each refusal is a reason with the text the user is shown.
    json_object* reasons = Get(j, "reasons");
    std::vector<std::string> blockingTexts;
    for (size_t i = 0; reasons != nullptr && i < json_object_array_length(reasons); ++i) {
      json_object* r = json_object_array_get_idx(reasons, i);
      if (json_object_get_boolean(Get(r, "blocking"))) blockingTexts.push_back(Str(r, "text"));
    }
    if (blocked) {
      EXPECT_THAT(blockingTexts, ::testing::Contains(reasonKeys->at("reason")));
    }
    if (message) {
      EXPECT_THAT(blockingTexts, ::testing::Contains(*message));
    }
    if (update.status != 0) {
      EXPECT_FALSE(blockingTexts.empty());
    }
    if (row.status == 0) {
      EXPECT_TRUE(blockingTexts.empty()) << p.run.out;
    }

    // The plan beside the verdict: the copy stage's choice is the one the real update made.
    json_object* copy = Get(Get(j, "plan"), "copy");
    ASSERT_NE(copy, nullptr) << p.run.out;
    if (update.status == 0 && json_object_get_boolean(Get(copy, "archive_present"))) {
      const bool decompressed = real->ReadFile("/volume1/NimbUpgrade.tar").has_value();
      const bool moved = real->ReadFile("/volume1/NimbUpgrade.tar.gz").has_value();
      EXPECT_EQ(Str(copy, "method"), decompressed ? "decompress" : moved ? "move" : "neither") << p.run.out;
    }
  }
}

// Every file under /tmp and on the volume (the update directory with it) by type, mode, owner,
// size, time and content, the mount table and the boot disk's image, as seen in the appliance.
std::string Snapshot(sim::Sandbox& box) {
  const auto r = box.Run({"/bin/sh", "-c",
                          "find /tmp /volume1 -printf '%p %y %m %U:%G %s %T@ %l\\n' | LC_ALL=C sort; "
                          "find /tmp /volume1 -type f -exec sha256sum {} + | LC_ALL=C sort; "
                          "cat /proc/self/mountinfo; sha256sum /.sim/images/*"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(ArchiveExplain, LeavesTheApplianceAsItWas) {
  SIM_REQUIRE_ROOT();
  for (const Row& row : {Rows()[7], Rows()[0]}) {
    SCOPED_TRACE(row.name);
    const auto made = MakeAppliance(row.archive, row.appliance);
    std::string error;
    auto box = sim::Sandbox::Create(made->scenario, &error);
    ASSERT_TRUE(box) << error;
    // Another user's skip marker (which the pre-check removes) and a stale reason file.
    ASSERT_TRUE(box->WriteFile(sim::kSkipDrMarker, ""));
    ASSERT_EQ(::chown(box->HostPath(sim::kSkipDrMarker).c_str(), 1000, 1000), 0);
    ASSERT_TRUE(box->WriteFile(sim::kReasonFile, "can_continue=\"yes\"\n"));
    const std::string before = Snapshot(*box);
    const size_t logged = box->Syslog().size();

    const Prediction p = RunExplain(*box, {"--log"});
    ASSERT_TRUE(p.json);
    EXPECT_EQ(p.run.status, row.status);

    EXPECT_EQ(Snapshot(*box), before);
    EXPECT_EQ(box->Syslog().size(), logged) << "explain wrote to syslog";
    // The evaluation's log lines came back in the answer instead.
    json_object* log = Get(p.json.get(), "log");
    ASSERT_NE(log, nullptr);
    EXPECT_GT(json_object_array_length(log), 0u);
    // The planted marker is reported as one the pre-check would remove when it blocks on it.
    json_object* markers = Get(Get(p.json.get(), "precheck"), "foreign_markers_removed");
    EXPECT_EQ(json_object_array_length(markers), row.status == 62 ? 1u : 0u);
  }
}

// In a network install the driver runs the full update (no pre-check); the comparison with the
// system on disk needs the root partition mounted, which explain reports instead of doing.
TEST(ArchiveExplain, NetworkInstallReportsTheSystemOnDiskUnchecked) {
  SIM_REQUIRE_ROOT();
  const auto made = MakeAppliance(nullptr, [](sim::Scenario& s) { oxn_test::MakeNetworkInstall(s); });
  std::string error;
  auto box = sim::Sandbox::Create(made->scenario, &error);
  ASSERT_TRUE(box) << error;
  const std::string before = Snapshot(*box);
  const Prediction p = RunExplain(*box);
  ASSERT_TRUE(p.json);
  EXPECT_EQ(Snapshot(*box), before);
  json_object* j = p.json.get();
  EXPECT_TRUE(json_object_get_boolean(Get(j, "network_install")));
  EXPECT_EQ(Get(j, "precheck_status"), nullptr);
  EXPECT_EQ(Str(Get(j, "update"), "system_on_disk"), "not checked");
  box.reset();

  auto real = sim::Sandbox::Create(made->scenario, &error);
  ASSERT_TRUE(real) << error;
  const auto update = real->RunUpdater({});
  EXPECT_EQ(update.status, 0) << update.err;
  EXPECT_EQ(p.run.status, update.status);
}

TEST(ArchiveExplain, TreeAtRootGivesTheSameAnswerAsTheApplianceItself) {
  SIM_REQUIRE_ROOT();
  const Row& stepping = Rows()[2];
  // The appliance itself: the installed build needs a stepping stone.
  const auto itself = MakeAppliance(stepping.archive, stepping.appliance);
  std::string error;
  auto box = sim::Sandbox::Create(itself->scenario, &error);
  ASSERT_TRUE(box) << error;
  const Prediction expected = RunExplain(*box);
  ASSERT_TRUE(expected.json);
  box.reset();

  // A clean appliance holding the same appliance as a tree: its root with the old installed
  // version, and what the checks read from the kernel, devices and volumes bound in.
  const auto clean = MakeAppliance(nullptr, nullptr);
  box = sim::Sandbox::Create(clean->scenario, &error);
  ASSERT_TRUE(box) << error;
  const auto prepared = box->Run({"/bin/sh", "-ec",
                                  "mkdir -p /srv; mount -t tmpfs tree /srv; mkdir /srv/up /srv/work /srv/tree; "
                                  "mount -t overlay tree -o lowerdir=/,upperdir=/srv/up,workdir=/srv/work /srv/tree; "
                                  "for d in proc dev run tmp volume1; do mount --rbind /$d /srv/tree/$d; done"});
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  ASSERT_TRUE(box->WriteFile("/srv/tree/etc.defaults/VERSION", oxn_test::InstalledVersion(7000, 6, 0)));

  const Prediction atRoot = RunExplain(*box);
  ASSERT_TRUE(atRoot.json);
  EXPECT_EQ(Int(atRoot.json.get(), "status"), 0) << "the appliance at / is the clean one";
  const Prediction inTree = RunExplain(*box, {"--root", "/srv/tree"});
  ASSERT_TRUE(inTree.json);
  EXPECT_EQ(inTree.run.status, stepping.status) << inTree.run.err;
  EXPECT_EQ(inTree.run.out, expected.run.out);
  // The installed version was read in the tree only.
  EXPECT_EQ(box->ReadFile("/etc.defaults/VERSION"), clean->scenario.files.at("/etc.defaults/VERSION"));
}

TEST(ArchiveExplain, RefusesWhatItCannotExplain) {
  SIM_REQUIRE_ROOT();
  const auto made = MakeAppliance(nullptr, nullptr);
  std::string error;
  auto box = sim::Sandbox::Create(made->scenario, &error);
  ASSERT_TRUE(box) << error;
  // A tree that does not exist, and a volume longer than the updater takes: no prediction.
  for (const std::vector<std::string>& extra : std::vector<std::vector<std::string>>{
           {"--root", "/no/such/tree"}, {"--volume", "/volume1234567890123456789012345678"}}) {
    const Prediction p = RunExplain(*box, extra);
    ASSERT_TRUE(p.json);
    EXPECT_EQ(p.run.status, 255);
    EXPECT_FALSE(json_object_get_boolean(Get(p.json.get(), "ok")));
    EXPECT_FALSE(Str(p.json.get(), "error").empty());
  }
  // --root needs root: as another user the program says so.
  const auto p = box->Run({"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", kExplain, "explain",
                           oxn_test::kUpdateDir, "--root", "/srv"});
  EXPECT_EQ(p.status, 255);
  EXPECT_THAT(p.err, ::testing::HasSubstr("--root needs root"));
}

}  // namespace
