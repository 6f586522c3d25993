// Upgrade-path check: stepping stones, the build-number rule and what it leaves behind.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/sandbox.h"
#include "updater/precheck/precheck.h"
#include "updater/progress.h"

namespace {

// Returns an empty string when the file is missing or unreadable, so a log that was never written
// compares equal to "".
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// oxnVersion is major * 100 + minor % 100, e.g. 6, 2 gives 602; the product string is truncated to
// the field by snprintf.
SYSTEM_VERSION_INFO Installed(int major, int minor, int build, const char* product = "6.2") {
  SYSTEM_VERSION_INFO v{};
  v.majorversion = major;
  v.minorversion = minor;
  v.oxnVersion = major * 100 + minor % 100;
  v.buildnumber = build;
  std::snprintf(v.productversion, sizeof(v.productversion), "%s", product);
  return v;
}

PATCH_VERSION_INFO Incoming(int major, int build, const char* product = "7.0") {
  PATCH_VERSION_INFO v{};
  v.majorversion = major;
  v.buildnumber = build;
  std::snprintf(v.productversion, sizeof(v.productversion), "%s", product);
  return v;
}

// The rows sit on both sides of each boundary: oxnVersion 200/201, 402/403, build 5564/5565 at
// 502, build 7320/7321 at 600.
TEST(UpgradePath, SteppingStoneBands) {
  struct Case {
    int oxnVersion;
    int build;
    const char* message;  // null: no intermediate release needed
  };
  const std::vector<Case> cases = {
      {200, 100, "Please upgrade to OXN 2.1 first."},
      {201, 100, "Please upgrade to OXN 4.3 first."},
      {402, 3000, "Please upgrade to OXN 4.3 first."},
      {403, 3776, "Please upgrade to OXN 5.0 first."},
      {499, 5000, "Please upgrade to OXN 5.0 first."},
      {500, 5564, "Please upgrade to OXN 5.2-5565 first."},
      {502, 5564, "Please upgrade to OXN 5.2-5565 first."},
      {502, 5565, "Please upgrade to OXN 6.0-7321 first."},
      {600, 7320, "Please upgrade to OXN 6.0-7321 first."},
      {600, 7321, nullptr},
      {200, 7321, nullptr},  // the build decides first: 7321 and above never step
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.oxnVersion) + "/" + std::to_string(c.build));
    const char* got = UpgradeSteppingStone(c.oxnVersion, c.build);
    // A null result is compared by pointer, any other by string content, since the returned
    // pointer need not be the literal.
    if (c.message == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      EXPECT_STREQ(got, c.message);
    }
  }
}

// code starts at 99 so an untouched value shows: an equal build is refused with 10 unless
// installing over the network or on a mounted root, an older build is refused even with both,
// major 1 on either side gives 13, a stepping stone gives 20, and a network install skips the
// steps.
TEST(UpgradePath, Decisions) {
  struct Case {
    std::string name;
    SYSTEM_VERSION_INFO installed;
    PATCH_VERSION_INFO incoming;
    int networkInstall;
    int onMountedRoot;
    int result;
    int code;  // expected code after -1 (the initial value 99 when untouched)
  };
  const std::vector<Case> cases = {
      {"newer build", Installed(6, 2, 25556), Incoming(7, 41890), 0, 0, 0, 99},
      {"equal build, normal run", Installed(6, 2, 7321), Incoming(6, 7321), 0, 0, -1, 10},
      {"equal build, network install", Installed(6, 2, 7321), Incoming(6, 7321), 1, 0, 0, 99},
      {"equal build, mounted root", Installed(6, 2, 7321), Incoming(6, 7321), 0, 1, 0, 99},
      {"older build, network install", Installed(6, 2, 7400), Incoming(6, 7321), 1, 1, -1, 10},
      {"installed major 1", Installed(1, 0, 100), Incoming(7, 41890), 0, 0, -1, 13},
      {"incoming major 1", Installed(6, 2, 25556), Incoming(1, 41890), 0, 0, -1, 13},
      {"old build steps", Installed(6, 0, 7320), Incoming(7, 41890), 0, 0, -1, 20},
      {"network install skips the steps", Installed(4, 3, 3000), Incoming(7, 41890), 1, 0, 0, 99},
  };
  sim::RunInSandbox(sim::Scenario{}, [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      int code = 99;
      EXPECT_EQ(CheckUpgradePath(&c.installed, &c.incoming, c.networkInstall, c.onMountedRoot, &code), c.result);
      EXPECT_EQ(code, c.code);
    }
    int code = 99;
    const auto v = Installed(6, 2, 1);
    // Null version pointers return -1 without writing code.
    EXPECT_EQ(CheckUpgradePath(nullptr, nullptr, 0, 0, &code), -1);
    EXPECT_EQ(CheckUpgradePath(&v, nullptr, 0, 0, &code), -1);
    EXPECT_EQ(code, 99);
  });
}

// The message file keeps its comment and other keys, only the extramsg value is replaced, and a
// refusal writes nothing to the update log.
TEST(UpgradePath, SteppingStoneMessageReplacesOnlyItsKey) {
  sim::RunInSandbox(sim::Scenario{}, [] {
    {
      std::ofstream(kMessagePath) << "# kept\nother=\"x\"\nextramsg=\"old\"\n";
    }
    int code = 0;
    const auto installed = Installed(6, 0, 7320);
    const auto incoming = Incoming(7, 41890);
    EXPECT_EQ(CheckUpgradePath(&installed, &incoming, 0, 0, &code), -1);
    EXPECT_EQ(code, 20);
    EXPECT_EQ(Slurp(kMessagePath), "# kept\nother=\"x\"\nextramsg=\"Please upgrade to OXN 6.0-7321 first.\"\n");
    EXPECT_EQ(Slurp(kUpdateLogPath), "");
  });
}

// A directory at kMessagePath makes the message write fail; the refusal and code 20 still hold,
// and the failure is logged.
TEST(UpgradePath, SteppingStoneRefusesEvenWhenItsMessageCannotBeStored) {
  sim::RunInSandbox(sim::Scenario{}, [](sim::Sandbox& box) {
    ASSERT_EQ(mkdir(kMessagePath, 0755), 0);  // no file can be written there
    int code = 0;
    const auto installed = Installed(5, 2, 5564);
    const auto incoming = Incoming(7, 41890);
    EXPECT_EQ(CheckUpgradePath(&installed, &incoming, 0, 0, &code), -1);
    EXPECT_EQ(code, 20);
    bool logged = false;
    for (const auto& r : box.Syslog()) logged |= r.text.find("Failed to NLIBCFileSetKeyValue[0x") != std::string::npos;
    EXPECT_TRUE(logged);
  });
}

TEST(UpgradePath, MajorVersionRefusalWritesNoMessage) {
  sim::RunInSandbox(sim::Scenario{}, [] {
    int code = 0;
    const auto installed = Installed(1, 0, 100);
    const auto incoming = Incoming(7, 41890);
    EXPECT_EQ(CheckUpgradePath(&installed, &incoming, 0, 0, &code), -1);
    EXPECT_EQ(code, 13);
    // Refusal for a major version of 1 does not create the message file.
    EXPECT_FALSE(std::ifstream(kMessagePath).good());
  });
}

// Both calls append to the same log; with a product string the line reads "6.2.25556", with an
// empty one the version is spelled from the numbers as "6.2.0.25556".
TEST(UpgradePath, SuccessDescribesTheTransitionInTheUpdateLog) {
  sim::RunInSandbox(sim::Scenario{}, [] {
    int code = 0;
    auto withProduct = Installed(6, 2, 25556, "6.2");
    auto withoutProduct = Installed(6, 2, 25556, "");
    const auto incoming = Incoming(7, 41890, "7.0");
    ASSERT_EQ(CheckUpgradePath(&withProduct, &incoming, 0, 0, &code), 0);
    ASSERT_EQ(CheckUpgradePath(&withoutProduct, &incoming, 0, 0, &code), 0);
    const std::string log = Slurp(kUpdateLogPath);
    EXPECT_NE(log.find("\tUpgrade from version 6.2.25556 to version 7.0.41890\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\tUpgrade from version 6.2.0.25556 to version 7.0.41890\n"), std::string::npos) << log;
  });
}

}  // namespace
