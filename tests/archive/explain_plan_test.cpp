// The plan of `oxn-archive explain`, worked out inside the appliance sandbox and held against
// what the real updater then does in the same scenario: the copy stage's decompress-or-move
// choice at its boundary (with and without the boot-file backup that comes first), what the flash
// stage leaves on boot partition 2, the hooks chosen by the installed build; and the read of the
// partition changes nothing (image bytes, mounts, the boot semaphore, /tmp).
#include <fcntl.h>
#include <grp.h>
#include <json-c/json.h>
#include <lzma.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/explain_plan.h"
#include "lib/core/bootlock/boot_lock.h"
#include "sim/boot_archive.h"
#include "tests/driver/driver_fixture.h"

namespace {

using oxn_test::kUpdateDir;
using oxn_test::PartitionFiles;
using Files = std::map<std::string, std::string>;
using ::testing::HasSubstr;

struct JsonPut {
  void operator()(json_object* o) const { json_object_put(o); }
};
using Json = std::unique_ptr<json_object, JsonPut>;

json_object* Get(json_object* o, const char* key) {
  json_object* v = nullptr;
  return o != nullptr && json_object_object_get_ex(o, key, &v) ? v : nullptr;
}
std::string Str(json_object* o, const char* key) {
  json_object* v = Get(o, key);
  return v != nullptr ? json_object_get_string(v) : "(none)";
}
std::optional<std::int64_t> Int(json_object* o, const char* key) {
  json_object* v = Get(o, key);
  if (v == nullptr) return std::nullopt;
  return json_object_get_int64(v);
}
bool Bool(json_object* o, const char* key) { return json_object_get_boolean(Get(o, key)) != 0; }

void SendAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string ReceiveAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// What to ask the plan.
struct Ask {
  int build = 42962;
  bool force = false;
  bool emmc = false;
  uid_t uid = 0;  // another user runs it when not 0
};

// The plan worked out inside the appliance, as the "plan" member that PlanJson adds; also its
// text in *text.
Json PlanIn(sim::Sandbox& box, const Ask& ask = {}, std::string* text = nullptr) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  (void)fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);  // the whole answer fits while the parent waits
  sim::RunInSandbox(box, [&] {
    const auto work = [&] {
      const auto plan = oxn::archive::ExplainPlan(kUpdateDir, ask.build, "/volume1", ask.emmc, ask.force);
      const Json root(json_object_new_object());
      oxn::archive::PlanJson(plan, root.get());
      json_object_object_add(root.get(), "text", json_object_new_string(oxn::archive::PlanText(plan).c_str()));
      SendAll(fds[1], json_object_to_json_string(root.get()));
    };
    if (ask.uid == 0) {
      work();
      return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(ask.uid, ask.uid, ask.uid) != 0 ||
          setresuid(ask.uid, ask.uid, ask.uid) != 0) {
        _exit(2);
      }
      work();
      _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
  });
  close(fds[1]);
  const std::string answer = ReceiveAll(fds[0]);
  close(fds[0]);
  Json root(json_tokener_parse(answer.c_str()));
  EXPECT_TRUE(root) << answer;
  if (!root) return Json(json_object_new_object());
  if (text != nullptr) *text = Str(root.get(), "text");
  Json plan(json_object_get(Get(root.get(), "plan")));
  EXPECT_TRUE(plan) << answer;
  return plan;
}

// The first group of the first syslog record that matches re.
std::optional<std::string> LoggedGroup(sim::Sandbox& box, const std::string& re) {
  const std::regex pattern(re);
  for (const auto& r : box.Syslog()) {
    std::smatch m;
    if (std::regex_search(r.text, m, pattern)) return m[1].str();
  }
  return std::nullopt;
}

bool Logged(sim::Sandbox& box, const std::string& text) {
  for (const auto& r : box.Syslog()) {
    if (r.text.find(text) != std::string::npos) return true;
  }
  return false;
}

std::unique_ptr<sim::Sandbox> Make(const sim::Scenario& s) {
  std::string error;
  auto box = sim::Sandbox::Create(s, &error);
  EXPECT_TRUE(box) << error;
  return box;
}

// An xz stream of content, as a system archive.
std::string Xz(const std::string& content) {
  std::string out(content.size() + 4096, '\0');
  size_t pos = 0;
  EXPECT_EQ(lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(content.data()),
                                    content.size(), reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()),
            LZMA_OK);
  out.resize(pos);
  return out;
}

std::string Version(std::int64_t extract, std::int64_t others) {
  return "unique=\"nimb_x86_64_ds1\"\nmajorversion=\"7\"\nminorversion=\"2\"\nbuildphase=\"GM\"\n"
         "buildnumber=\"64570\"\nproductversion=\"7.2\"\nextractsize=\"" +
         std::to_string(extract) + "\"\npackageextractsize=\"" + std::to_string(others) +
         "\"\nindexdbextractsize=\"" + std::to_string(others) + "\"\nnimbhdpackimgextractsize=\"" +
         std::to_string(others) + "\"\n";
}

// The normal appliance with a system archive whose VERSION sums its sizes to need KiB; with
// flash false the flash stage is skipped ("noflashupdate").
sim::Scenario CopyScenario(std::int64_t need, bool flash) {
  sim::Scenario s = oxn_test::NormalAppliance();
  s.files[kUpdateDir + "/VERSION"] = Version(need - 30, 10);
  s.files[kUpdateDir + "/hda1.tgz"] = Xz(std::string(200000, 's'));
  if (!flash) s.files[kUpdateDir + "/noflashupdate"] = "";
  return s;
}

// The copy stage of the real updater against the plan at the boundary of the space rule: the
// free space that the copy stage sees is learnt from a run that cannot decompress (its log
// names it); then, in fresh appliances of the same scenario, the sizes are set so that the
// requirement is exactly that free space, or one KiB more, with and without -x. With the flash
// stage the boot-file backup has taken its room on the volume before the copy stage looks.
TEST(ExplainPlanCopy, ChoiceAgreesWithTheCopyStageAtTheBoundary) {
  SIM_REQUIRE_ROOT();
  for (const bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "the flash stage backs up first" : "noflashupdate");
    // Far more than the 64 MiB volume holds: the run moves the archive and logs the free space
    // that its copy stage saw (no plan is made in this appliance: the plan logs the rule too).
    std::optional<std::int64_t> seen;
    {
      auto box = Make(CopyScenario(65536, flash));
      ASSERT_TRUE(box);
      const auto run = box->RunUpdater({});
      EXPECT_EQ(run.status, 0) << run.err;
      const auto logged = LoggedGroup(*box, "Require 75776 KB > free space ([0-9]+) KB");
      ASSERT_TRUE(logged) << "the copy stage logged no shortage";
      seen = std::stoll(*logged);
    }
    ASSERT_GT(*seen, 20000);

    struct Case {
      const char* name;
      std::int64_t short_kib;  // the requirement over the free space
      bool force;
      bool decompress;
    };
    for (const Case& c : {Case{"free exactly the requirement", 0, false, true},
                          Case{"one KiB short", 1, false, false},
                          Case{"one KiB short, -x", 1, true, true}}) {
      SCOPED_TRACE(c.name);
      const std::int64_t required = *seen + c.short_kib;
      auto box = Make(CopyScenario(required - 10240, flash));
      ASSERT_TRUE(box);
      const Json plan = PlanIn(*box, {.force = c.force});
      json_object* copy = Get(plan.get(), "copy");
      EXPECT_EQ(Str(copy, "method"), c.decompress ? "decompress" : "move");
      if (c.force) {
        EXPECT_EQ(Str(copy, "why"), "forced by -x");
      } else {
        EXPECT_EQ(Int(copy, "required_kib"), required);
        EXPECT_EQ(Int(copy, "free_kib"), seen);
      }
      const auto run = box->RunUpdater(c.force ? std::vector<std::string>{"-x"} : std::vector<std::string>{});
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(Logged(*box, "Decompress hda1.tgz to NimbUpgrade.tar"), c.decompress);
      EXPECT_EQ(Logged(*box, "Move hda1.tgz to NimbUpgrade.tar.gz"), !c.decompress);
      EXPECT_EQ(box->Exists("/volume1/NimbUpgrade.tar"), c.decompress);
    }
  }
}

// The partition's files after the update as the plan foresees them: name -> bytes.
std::map<std::string, std::int64_t> Foreseen(json_object* boot) {
  std::map<std::string, std::int64_t> out;
  json_object* files = Get(boot, "files");
  for (size_t i = 0; i < json_object_array_length(files); ++i) {
    json_object* f = json_object_array_get_idx(files, i);
    const std::string action = Str(f, "action");
    if (action == "removed") continue;
    const auto size = action == "skipped" || action == "left" ? Int(f, "old_size") : Int(f, "new_size");
    if (size) out[Str(f, "name")] = *size;
  }
  return out;
}

std::map<std::string, std::string> Actions(json_object* boot) {
  std::map<std::string, std::string> out;
  json_object* files = Get(boot, "files");
  for (size_t i = 0; i < json_object_array_length(files); ++i) {
    json_object* f = json_object_array_get_idx(files, i);
    out[Str(f, "name")] = Str(f, "action");
  }
  return out;
}

std::vector<std::string> Strings(json_object* array) {
  std::vector<std::string> out;
  for (size_t i = 0; i < json_object_array_length(array); ++i) {
    out.emplace_back(json_object_get_string(json_object_array_get_idx(array, i)));
  }
  return out;
}

// The names (third fields) of a checksum list.
std::vector<std::string> ListedNames(const std::string& list) {
  std::vector<std::string> names;
  std::istringstream in(list);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string crc, size, name;
    if (fields >> crc >> size >> name) names.push_back(name);
  }
  return names;
}

// A small system archive (a valid xz stream, so that the copy stage can place it either way).
const std::string& SmallSystem() {
  static const std::string archive = Xz(std::string(100000, 's'));
  return archive;
}

struct BootCase {
  const char* name;
  bool emmc;        // the model boots from eMMC (it keeps "hda1.tgz" on the partition)
  Files partition;  // with its checksum list made for it
  Files archive;    // boot files of the archive (with their list); the sandbox adds "updater"
  std::map<std::string, std::string> actions;  // the plan's action for each file
  std::set<std::string> backed_up;             // what the backup copies
};

// An older set on the partition and a newer archive: the plan's action for each file, and the
// partition that it foresees, against the partition that the real update leaves in a fresh
// appliance of the same scenario.
TEST(ExplainPlanBoot, ForeseesWhatTheFlashStageLeavesOnThePartition) {
  SIM_REQUIRE_ROOT();
  const std::vector<BootCase> cases = {
      {"one file changed, vendor beside vender, removal rows, an old tool archive",
       false,
       {{"zImage", "old kernel"}, {"rd.gz", "new ram disk"}, {"grub_cksum.nimb", "old grub checksums"},
        {"vendor", "old vendor data"}, {"updater", "an old updater"}, {"i211Tools.tgz", "old tool"},
        {"zImage.oxn-new", "half a kern"}, {"notes.txt", "kept by someone"}, {"hda1.tgz", "an old system"}},
       {{"zImage", "new kernel image"}, {"rd.gz", "new ram disk"}, {"grub_cksum.nimb", "old grub checksums"},
        {"vender", "new vendor data, longer"}, {"hda1.tgz", SmallSystem()}},
       {{"zImage", "replaced"}, {"rd.gz", "unchanged"}, {"grub_cksum.nimb", "unchanged"}, {"vender", "added"},
        {"vendor", "left"}, {"updater", "removed"}, {"i211Tools.tgz", "removed"}, {"zImage.oxn-new", "removed"},
        {"notes.txt", "left"}, {"checksum.nimb", "replaced"}, {"hda1.tgz", "removed"}},
       {"zImage", "rd.gz", "grub_cksum.nimb", "vendor", "hda1.tgz", "updater", "checksum.nimb"}},
      {"an eMMC-boot model keeps the system archive on the partition",
       true,
       {{"zImage", "old kernel"}, {"rd.gz", "old ram disk"}, {"grub_cksum.nimb", "old grub checksums"}},
       {{"zImage", "old kernel"}, {"rd.gz", "new ram disk"}, {"grub_cksum.nimb", "new grub checksums"},
        {"hda1.tgz", SmallSystem()}},
       {{"zImage", "unchanged"}, {"rd.gz", "replaced"}, {"grub_cksum.nimb", "replaced"}, {"hda1.tgz", "added"},
        {"checksum.nimb", "replaced"}},
       {"zImage", "rd.gz", "grub_cksum.nimb", "checksum.nimb"}},
      {"files the archive lacks",
       false,
       {{"zImage", "old kernel"}, {"rd.gz", "old ram disk"}, {"grub_cksum.nimb", "old grub checksums"},
        {"vender", "vendor data"}, {"hda1.tgz", "left by an eMMC model"}},
       {{"zImage", "new kernel image"}, {"rd.gz", "old ram disk"}, {"grub_cksum.nimb", "new grub checksums"}},
       {{"zImage", "replaced"}, {"rd.gz", "unchanged"}, {"grub_cksum.nimb", "replaced"}, {"vender", "skipped"},
        {"hda1.tgz", "skipped"}, {"checksum.nimb", "replaced"}},
       {"zImage", "rd.gz", "grub_cksum.nimb", "checksum.nimb"}},
  };
  for (const BootCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Scenario s = oxn_test::NormalAppliance();
    if (c.emmc) {
      s.files["/etc.defaults/nimbinfo.conf"] =
          "unique=\"nimb_x86_64_ds1\"\nsupport_emmc_boot=\"yes\"\nsupport_dual_head=\"no\"\n";
    }
    s.disks = {sim::BootPartition("/dev/nimbboot2", c.partition)};
    for (const auto& [name, content] : oxn_test::NewBootFiles()) s.files.erase(kUpdateDir + "/" + name);
    sim::AddBootArchive(s, kUpdateDir, c.archive);
    s.files.erase("/volume1/nimbb@ckup/zImage");

    std::string text;
    Json plan;
    {
      auto box = Make(s);
      ASSERT_TRUE(box);
      plan = PlanIn(*box, {.emmc = c.emmc}, &text);
    }
    json_object* boot = Get(plan.get(), "boot");
    ASSERT_TRUE(Bool(boot, "partition_read")) << Str(boot, "read_error");
    const auto actions = Actions(boot);
    for (const auto& [name, action] : c.actions) {
      EXPECT_EQ(actions.count(name) ? actions.at(name) : "(none)", action) << name << "\n" << text;
    }

    auto box = Make(s);
    ASSERT_TRUE(box);
    const auto run = box->RunUpdater({});
    ASSERT_EQ(run.status, 0) << run.err;
    const Files after = PartitionFiles(*box);
    std::map<std::string, std::int64_t> sizes;
    for (const auto& [name, content] : after) sizes[name] = static_cast<std::int64_t>(content.size());
    EXPECT_EQ(Foreseen(boot), sizes) << text;
    EXPECT_EQ(Strings(Get(boot, "new_list")), ListedNames(after.at("checksum.nimb")));
    EXPECT_TRUE(Strings(Get(boot, "unlisted")).empty());

    // The backup takes the partition's files of the rows the archive carries.
    json_object* backup = Get(plan.get(), "backup");
    std::set<std::string> backed;
    std::int64_t bytes = 0;
    json_object* files = Get(backup, "files");
    for (size_t i = 0; i < json_object_array_length(files); ++i) {
      backed.insert(Str(json_object_array_get_idx(files, i), "name"));
    }
    for (const auto& name : c.backed_up) {
      bytes += static_cast<std::int64_t>(name == "checksum.nimb" ? sim::BootPartition("/dev/x", c.partition).files.at("/checksum.nimb").size()
                                                               : c.partition.at(name).size());
    }
    EXPECT_EQ(backed, c.backed_up);
    EXPECT_EQ(Int(backup, "bytes"), bytes);
    EXPECT_EQ(Str(backup, "folder"), "/volume1/nimbb@ckup");
  }
}

// A required file missing from the archive stops the flash stage before the partition changes:
// the plan says so, foresees no backup, and the real run ends with 19 leaving the partition as it was.
TEST(ExplainPlanBoot, MissingRequiredFileStopsBeforeAnyChange) {
  SIM_REQUIRE_ROOT();
  sim::Scenario s = oxn_test::NormalAppliance();
  s.files.erase(kUpdateDir + "/grub_cksum.nimb");
  auto box = Make(s);
  ASSERT_TRUE(box);
  const Files before = PartitionFiles(*box);
  const Json plan = PlanIn(*box);
  json_object* boot = Get(plan.get(), "boot");
  EXPECT_THAT(Str(boot, "stop"), HasSubstr("grub_cksum.nimb"));
  EXPECT_FALSE(Bool(Get(plan.get(), "backup"), "runs"));
  for (const auto& [name, action] : Actions(boot)) EXPECT_EQ(action, "left") << name;
  const auto run = box->RunUpdater({});
  EXPECT_EQ(run.status, 19);
  EXPECT_EQ(PartitionFiles(*box), before);
}

// Reading the partition for the plan changes nothing: the bytes of the boot disk's image, the
// mounts, /tmp and the install reference count stay as they were, the boot semaphore is neither
// created nor waited for (a plan made while another process holds it completes), and
// "/tmp/bootmnt" is never made.
TEST(ExplainPlanRead, ChangesNothingOnTheAppliance) {
  SIM_REQUIRE_ROOT();
  auto box = Make(oxn_test::NormalAppliance());
  ASSERT_TRUE(box);
  // The disk image as the loop device has written it, and what the appliance shows.
  const auto image = [&] {
    const auto r = box->Run({"/bin/cat", "/.sim/images/nimbboot2"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  const auto visible = [&] {
    return box->Run({"/bin/cat", "/proc/self/mountinfo"}).out + "\n--\n" +
           box->Run({"/bin/ls", "-laR", "--time-style=full-iso", "/tmp"}).out + "\n--\n" +
           box->ReadFile("/proc/sys/kernel/nimb_install_flag").value_or("");
  };
  const std::string image_before = image(), visible_before = visible();
  ASSERT_GT(image_before.size(), 1u << 20);

  const Json plan = PlanIn(*box);
  EXPECT_TRUE(Bool(Get(plan.get(), "boot"), "partition_read")) << Str(Get(plan.get(), "boot"), "read_error");
  EXPECT_EQ(Actions(Get(plan.get(), "boot")).at("zImage"), "replaced");
  EXPECT_TRUE(image() == image_before) << "the boot disk's image changed";
  EXPECT_EQ(visible(), visible_before);
  EXPECT_FALSE(box->Exists(kBootMountPoint));
  sim::RunInSandbox(*box, [] {
    EXPECT_LT(semget(kBootSemKey, 1, 0), 0) << "the boot semaphore was created";
    // Another process holds the boot lock: the plan is made all the same and the lock stays held.
    const int id = semget(kBootSemKey, 1, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(id, 0);
    ASSERT_EQ(semctl(id, 0, SETVAL, 0), 0);
  });
  const Json again = PlanIn(*box);
  EXPECT_TRUE(Bool(Get(again.get(), "boot"), "partition_read"));
  sim::RunInSandbox(*box, [] { EXPECT_EQ(semctl(semget(kBootSemKey, 1, 0), 0, GETVAL), 0); });
  EXPECT_TRUE(image() == image_before) << "the boot disk's image changed";
  EXPECT_EQ(visible(), visible_before);
}

// When the partition cannot be read (no device; not root) the plan says so and lists what the
// archive would install, with the archive's sizes.
TEST(ExplainPlanRead, UnreadablePartitionListsWhatTheArchiveInstalls) {
  SIM_REQUIRE_ROOT();
  struct Case {
    const char* name;
    bool device;
    uid_t uid;
  };
  for (const Case& c : {Case{"no boot device", false, 0}, Case{"not root", true, 65534}}) {
    SCOPED_TRACE(c.name);
    sim::Scenario s = oxn_test::NormalAppliance();
    if (!c.device) s.disks.clear();
    auto box = Make(s);
    ASSERT_TRUE(box);
    std::string text;
    const Json plan = PlanIn(*box, {.uid = c.uid}, &text);
    json_object* boot = Get(plan.get(), "boot");
    EXPECT_FALSE(Bool(boot, "partition_read"));
    EXPECT_NE(Str(boot, "read_error"), "");
    EXPECT_THAT(text, HasSubstr("cannot be read"));
    std::map<std::string, std::int64_t> installed;
    json_object* files = Get(boot, "files");
    for (size_t i = 0; i < json_object_array_length(files); ++i) {
      json_object* f = json_object_array_get_idx(files, i);
      if (Str(f, "action") == "added" && Str(f, "name") != "checksum.nimb") installed[Str(f, "name")] = *Int(f, "new_size");
    }
    std::map<std::string, std::int64_t> expected;
    for (const auto& [name, content] : oxn_test::NewBootFiles()) expected[name] = static_cast<std::int64_t>(content.size());
    EXPECT_EQ(installed, expected) << text;
    EXPECT_EQ(Actions(boot).at("updater"), "removed");
    EXPECT_FALSE(Bool(Get(plan.get(), "backup"), "runs"));
  }
}

// Files of the update directory are taken as the flash stage reaches them (links followed), but
// a FIFO or a device planted there is not read: the plan completes (the sandbox's time limit
// fails a plan that hangs).
TEST(ExplainPlanRead, PlantedFifoOrDeviceInTheUpdateDirectoryDoesNotStallThePlan) {
  SIM_REQUIRE_ROOT();
  sim::Scenario s = oxn_test::NormalAppliance();
  s.run_timeout_s = 20;
  auto box = Make(s);
  ASSERT_TRUE(box);
  const auto planted = box->Run({"/bin/sh", "-c",
                                 "cd \"$1\" && mkfifo vender && rm -f rd.gz && ln -s /dev/zero rd.gz && "
                                 "rm -f checksum.nimb && mkfifo checksum.nimb",
                                 "sh", kUpdateDir});
  ASSERT_EQ(planted.status, 0) << planted.err;
  std::string text;
  const Json plan = PlanIn(*box, {}, &text);
  json_object* boot = Get(plan.get(), "boot");
  EXPECT_TRUE(Bool(boot, "partition_read")) << text;
  const auto actions = Actions(boot);
  EXPECT_EQ(actions.count("vender") ? actions.at("vender") : "(none)", "added") << text;
  EXPECT_EQ(actions.count("rd.gz") ? actions.at("rd.gz") : "(none)", "replaced") << text;
  // Without a readable list no line is selected: the install would fail on every copied file.
  EXPECT_THAT(Strings(Get(boot, "unlisted")), ::testing::ElementsAre("zImage", "rd.gz", "vender", "grub_cksum.nimb"));
}

// The hooks that the plan says would run for an installed build are the rows that the real
// pre-hook run executes on an appliance of that build (it logs each row with a threshold).
TEST(ExplainPlanHooks, RowsChosenAsThePreHookRunChoosesThem) {
  SIM_REQUIRE_ROOT();
  for (const int build : {23721, 23722, 23723, 25000, 25001}) {
    SCOPED_TRACE("installed build " + std::to_string(build));
    sim::Scenario s = oxn_test::NormalAppliance();
    s.files["/etc.defaults/VERSION"] = "majorversion=\"7\"\nminorversion=\"1\"\nbuildphase=\"GM\"\nbuildnumber=\"" +
                                       std::to_string(build) + "\"\nproductversion=\"7.1\"\n";
    auto box = Make(s);
    ASSERT_TRUE(box);
    const Json plan = PlanIn(*box, {.build = build});
    (void)box->RunUpdater({"-k", "pre"});
    json_object* hooks = Get(plan.get(), "hooks");
    ASSERT_EQ(json_object_array_length(hooks), 7u);
    for (size_t i = 0; i < json_object_array_length(hooks); ++i) {
      json_object* h = json_object_array_get_idx(hooks, i);
      const std::int64_t threshold = Int(h, "build_threshold").value_or(-1);
      SCOPED_TRACE(Str(h, "kind") + " " + Str(h, "action"));
      if (threshold == 0) {
        EXPECT_TRUE(Bool(h, "runs"));
      } else {
        EXPECT_EQ(Bool(h, "runs"), build <= threshold);
        EXPECT_EQ(Bool(h, "runs"), Logged(*box, "execute hook action for version: " + std::to_string(threshold)));
      }
    }
  }
}

}  // namespace
