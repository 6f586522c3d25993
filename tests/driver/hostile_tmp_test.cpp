// The driver against files that a local user plants under /tmp before a run: FIFOs at the
// progress and message paths must not hang the root updater, and a refusal still ends the run
// with its status.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/driver/driver_fixture.h"
#include "updater/precheck/precheck.h"
#include "updater/progress.h"

namespace oxn_test {
namespace {

// Runs a command inside the appliance as the unprivileged user nobody.
sim::RunResult AsNobody(sim::Sandbox& box, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  return box.Run(argv);
}

bool IsFifo(const sim::Sandbox& box, const std::string& path) {
  struct stat st;
  return ::lstat(box.HostPath(path).c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

TEST(HostileTmp, FifosAtProgressAndMessagePathsDoNotHangTheUpdate) {
  struct Case {
    const char* what;
    const char* installed;  // "/etc.defaults/VERSION"; null: the usual one
    int status;
  };
  const Case cases[] = {
      {"update completes", nullptr, 0},
      {"installed build 7000 refused by the upgrade path",
       "majorversion=\"6\"\nminorversion=\"0\"\nbuildphase=\"GM\"\nbuildnumber=\"7000\"\n"
       "productversion=\"6.0\"\n",
       20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = NormalAppliance();
    if (c.installed != nullptr) s.files["/etc.defaults/VERSION"] = c.installed;
    s.run_timeout_s = 60;  // a blocked open would end here, as a killed run
    std::string error;
    auto box = sim::Sandbox::Create(s, &error);
    ASSERT_TRUE(box) << error;
    for (const char* path : {kProgressPath, kMessagePath}) {
      ASSERT_EQ(AsNobody(*box, {"/usr/bin/mkfifo", "-m", "0666", path}).status, 0);
    }
    const sim::RunResult result = box->RunUpdater({});
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_TRUE(box->ProgressRecords().empty()) << "a record went into the FIFO";
    for (const char* path : {kProgressPath, kMessagePath}) EXPECT_TRUE(IsFifo(*box, path)) << path;
    const std::string log = box->ReadFile(kUpdateLogPath).value_or("");
    if (c.status == 0) {
      EXPECT_THAT(log, ::testing::HasSubstr("Congratulations!!"));
    } else {
      EXPECT_THAT(log, ::testing::HasSubstr("Failed to accomplish the update! (errno = 20)"));
    }
  }
}

// The upgrade-path refusal for an installation of build 7000 stores its sentence in
// "/tmp/update.message"; a FIFO there is refused at once and the refusal stands.
TEST(HostileTmp, SteppingStoneRefusalWithAFifoAtTheMessagePath) {
  auto s = NormalAppliance();
  s.run_timeout_s = 60;
  std::string error;
  auto box = sim::Sandbox::Create(s, &error);
  ASSERT_TRUE(box) << error;
  ASSERT_EQ(AsNobody(*box, {"/usr/bin/mkfifo", "-m", "0666", kMessagePath}).status, 0);
  sim::Sandbox& inside = *box;
  sim::RunInSandbox(*box, [&inside] {
    SYSTEM_VERSION_INFO installed{};
    installed.majorversion = 6;
    installed.minorversion = 0;
    installed.oxnVersion = 600;
    installed.buildnumber = 7000;
    PATCH_VERSION_INFO incoming{};
    incoming.majorversion = 7;
    incoming.buildnumber = 64570;
    int code = 0;
    EXPECT_EQ(CheckUpgradePath(&installed, &incoming, 0, 0, &code), -1);
    EXPECT_EQ(code, UPDT_ERR_UPGRADE_STEP);
    bool logged = false;
    for (const auto& r : inside.Syslog()) {
      logged |= r.text.find("Failed to NLIBCFileSetKeyValue[0x0900 ") != std::string::npos;
    }
    EXPECT_TRUE(logged);
  });
  EXPECT_TRUE(IsFifo(*box, kMessagePath));
}

}  // namespace
}  // namespace oxn_test
