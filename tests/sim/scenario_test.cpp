// Loading scenarios from JSON: the shipped examples build working appliances; malformed files
// are refused with the place of the fault.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sim/sandbox.h"
#include "tests/scratch_dir.h"
#include "tests/sim/helpers.h"

namespace {

// OXN_SOURCE_DIR comes from the build and names the source tree holding the shipped example
// scenarios.
const std::filesystem::path kScenarioDir = std::filesystem::path(OXN_SOURCE_DIR) / "sim/scenarios";

class ScenarioFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.Valid()); }
  // Each call overwrites the same s.json. The temporary ofstream is closed at the end of its
  // statement, so the file is complete before LoadScenario reads it.
  std::string Write(const std::string& json) {
    const auto path = scratch_ / "s.json";
    std::ofstream(path) << json;
    return path;
  }
  oxn_test::ScratchDir scratch_{"scenario-test"};
};

// Every field is set to a value other than its default, so a field that is not read would show up
// as a mismatch. The error pointer may be null.
TEST_F(ScenarioFile, AllFieldsAreRead) {
  const auto sc = sim::LoadScenario(Write(R"({
    "initrd": false, "install_updater": false, "update_dir": "/volume2/upd@te",
    "sleep_scale": 0.5, "run_timeout_s": 7,
    "files": {"/a": "A"}, "kernel": {"nimb_serial": "S"},
    "volumes": [{"mount_point": "/volume2", "size_bytes": 1048576, "ext4": true}],
    "disks": [{"dev_path": "/dev/md0", "fs_type": "ext2", "size_bytes": 2097152, "files": {"/f": "F"}}],
    "stubs": [{"path": "/bin/x", "shell": "true", "answer": {"exit_status": 2, "out": "o", "err": "e"},
               "nth": {"3": {"exit_status": 9}}}]})"),
                                    nullptr);
  ASSERT_TRUE(sc.has_value());
  EXPECT_FALSE(sc->initrd);
  EXPECT_FALSE(sc->install_updater);
  EXPECT_EQ(sc->update_dir, "/volume2/upd@te");
  EXPECT_EQ(sc->sleep_scale, 0.5);
  EXPECT_EQ(sc->run_timeout_s, 7);
  EXPECT_EQ(sc->files.at("/a"), "A");
  EXPECT_EQ(sc->kernel.at("nimb_serial"), "S");
  ASSERT_EQ(sc->volumes.size(), 1u);
  EXPECT_EQ(sc->volumes[0].mount_point, "/volume2");
  EXPECT_EQ(sc->volumes[0].size_bytes, 1048576u);
  EXPECT_TRUE(sc->volumes[0].ext4);
  ASSERT_EQ(sc->disks.size(), 1u);
  EXPECT_EQ(sc->disks[0].dev_path, "/dev/md0");
  EXPECT_EQ(sc->disks[0].fs_type, "ext2");
  EXPECT_EQ(sc->disks[0].size_bytes, 2097152u);
  EXPECT_EQ(sc->disks[0].files.at("/f"), "F");
  ASSERT_EQ(sc->stubs.size(), 1u);
  EXPECT_EQ(sc->stubs[0].shell, "true");
  EXPECT_EQ(sc->stubs[0].answer.exit_status, 2);
  EXPECT_EQ(sc->stubs[0].answer.out, "o");
  EXPECT_EQ(sc->stubs[0].answer.err, "e");
  // nth keys are JSON strings and are read as call numbers: "3" becomes the integer 3.
  EXPECT_EQ(sc->stubs[0].nth.at(3).exit_status, 9);
}

// Each error names the path of the faulty value, such as volumes[0].size or files./a. Unreadable
// JSON names the file instead.
TEST_F(ScenarioFile, MalformedFilesAreRefusedWithThePlace) {
  const struct {
    const char* json;
    const char* error_part;
  } cases[] = {
      {R"({"initrd": "yes"})", "initrd: expected true or false"},
      {R"({"fies": {}})", "fies: unknown field"},
      {R"({"volumes": [{"mount_point": "/v", "size": 1}]})", "volumes[0].size: unknown field"},
      {R"({"disks": [{"dev_path": "/dev/x", "size_bytes": -5}]})", "size_bytes: expected a positive integer"},
      {R"({"stubs": [{"path": "/x", "nth": {"0": {}}}]})", "nth.0: expected a call number from 1"},
      {R"({"files": {"/a": 1}})", "files./a: expected a string"},
      {R"({"files": )", "s.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string error;
    EXPECT_FALSE(sim::LoadScenario(Write(c.json), &error).has_value());
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
  std::string error;
  // A file that does not exist is refused too, with some error text.
  EXPECT_FALSE(sim::LoadScenario(scratch_ / "absent.json", &error).has_value());
  EXPECT_FALSE(error.empty());
}

TEST(ScenarioExamples, NormalSystemHasInitrdBootDisksAndUpdateDirectory) {
  SIM_REQUIRE_ROOT();
  std::string error;
  // The shipped examples must load and build a working sandbox, so a change to the loader or the
  // sandbox cannot leave them stale.
  const auto sc = sim::LoadScenario(kScenarioDir / "normal.json", &error);
  ASSERT_TRUE(sc.has_value()) << error;
  auto sb = sim_test::Make(*sc);
  ASSERT_NE(sb, nullptr);
  EXPECT_TRUE(sb->Exists("/initrd"));
  EXPECT_TRUE(sb->Exists("/volume1/upd@te/updater"));
  EXPECT_NE(sb->ReadFile("/etc.defaults/VERSION")->find("buildnumber=\"42218\""), std::string::npos);
  EXPECT_EQ(sb->ReadDiskFile("/dev/nimbboot2", "/zImage"), "kernel image\n");
  EXPECT_EQ(sb->ReadDiskFile("/dev/nimbboot1", "/bzImage"), "factory kernel\n");
}

TEST(ScenarioExamples, NetworkInstallHasRootFilesystemOnSda1) {
  SIM_REQUIRE_ROOT();
  std::string error;
  const auto sc = sim::LoadScenario(kScenarioDir / "network_install.json", &error);
  ASSERT_TRUE(sc.has_value()) << error;
  auto sb = sim_test::Make(*sc);
  ASSERT_NE(sb, nullptr);
  EXPECT_FALSE(sb->Exists("/initrd"));
  EXPECT_FALSE(sb->Exists("/etc.defaults/VERSION"));
  // The network install has no VERSION in its own root; the one on /dev/sda1 is found by mounting
  // that disk inside. The NCQ script is a stub, so its call is counted below.
  const auto r = sb->Run({"/bin/sh", "-c", "mkdir -p /tmpRoot && mount /dev/sda1 /tmpRoot && "
                                           "grep buildnumber /tmpRoot/etc.defaults/VERSION && "
                                           "/usr/nimb/etc/rc.d/J30DisableNCQ.sh"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "buildnumber=\"42218\"\n");
  EXPECT_EQ(sb->Calls("/usr/nimb/etc/rc.d/J30DisableNCQ.sh").size(), 1u);
}

}  // namespace
