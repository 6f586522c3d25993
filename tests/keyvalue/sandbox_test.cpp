// Key-value rewrites on real mounts inside a throwaway appliance: a full filesystem, a read-only
// one and a target that is a mount point make the rewrite fail at its write, its temporary
// file and its rename, each leaving the file as it was; and a file created under "/tmp" is
// never created through a planted symbolic link.
#include "sim/sandbox.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "tests/keyvalue/kv_test_util.h"

namespace {

sim::Scenario BareScenario() {
  sim::Scenario scenario;
  scenario.volumes = {};
  scenario.install_updater = false;
  return scenario;
}

[[nodiscard]] std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  return names;
}

TEST(KeyValueSandbox, FailedRewriteOnMountsLeavesFileAsItWas) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(BareScenario(), [] {
    std::string content;
    for (int i = 0; i < 4000; ++i) content += "k" + std::to_string(i) + "=v\n";  // about 30 KiB
    using Step = std::function<bool(const std::string& dir, const std::string& file)>;
    const Step nothing = [](const std::string&, const std::string&) { return true; };
    struct Case {
      const char* dir;
      Step before_write;  // after the directory is made
      Step after_write;   // after the file is written
      int code;
    };
    const Case cases[] = {
        // 48 KiB of room: the file fits, its copy does not.
        {"/tmp/kv_full",
         [](const std::string& dir, const std::string&) {
           return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=48k") == 0;
         },
         nothing, NLIBC_ERR_WRITE},
        // Read-only: the temporary file cannot be created.
        {"/tmp/kv_ro",
         [](const std::string& dir, const std::string&) {
           return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, nullptr) == 0;
         },
         [](const std::string& dir, const std::string&) {
           return ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
         },
         NLIBC_ERR_OPEN},
        // The target is a mount point: the rename over it fails (EBUSY).
        {"/tmp/kv_bind", nothing,
         [](const std::string&, const std::string& file) {
           return ::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) == 0;
         },
         NLIBC_ERR_RENAME},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.dir);
      const std::string dir = c.dir;
      const std::string file = dir + "/f.conf";
      ASSERT_EQ(::mkdir(c.dir, 0755), 0);
      ASSERT_TRUE(c.before_write(dir, file));
      kvtest::WriteFile(file, content);
      ASSERT_TRUE(c.after_write(dir, file));
      NLIBCErrorSet(0, nullptr, 0);
      EXPECT_EQ(NLIBCFileSetKeyValue(file.c_str(), "k3999", "changed", nullptr), -1);
      EXPECT_EQ(NLIBCErrorGetCode(), c.code);
      EXPECT_TRUE(kvtest::ReadFile(file) == content);
      EXPECT_EQ(NamesIn(dir), std::vector<std::string>{"f.conf"}) << "no temporary file left";
    }
  });
}

// "/tmp/update.message" is written through NLIBCFileSetKeyValue; a link planted in its place
// must not make the creation write elsewhere.
TEST(KeyValueSandbox, CreationUnderTmpFollowsNoLink) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(BareScenario(), [] {
    const char* path = "/tmp/update.message";
    ::unlink(path);
    ASSERT_EQ(::symlink("/etc/kv_victim", path), 0);
    NLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(NLIBCFileSetKeyValue(path, "extramsg", "text", "%s=\"%s\"\n"), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_OPEN);
    EXPECT_NE(::access("/etc/kv_victim", F_OK), 0);

    ASSERT_EQ(::unlink(path), 0);
    EXPECT_EQ(NLIBCFileSetKeyValue(path, "extramsg", "text", "%s=\"%s\"\n"), 1);
    EXPECT_EQ(kvtest::ReadFile(path), "extramsg=\"text\"\n");
    EXPECT_EQ(NLIBCFileSetKeyValue(path, "extramsg", "more", "%s=\"%s\"\n"), 1);
    EXPECT_EQ(kvtest::ReadFile(path), "extramsg=\"more\"\n");
  });
}

}  // namespace
