// Tests of NLIBCProcResetCredentials, each switch made in a forked child.
#include <sys/stat.h>
#include <syslog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/core/proc/proc.h"
#include "sim/sandbox.h"
#include "tests/proc/proc_test_util.h"

namespace {

using proc_test::RunInChild;
using proc_test::ScratchDir;

// The conventional uid and gid of the "nobody" account.
constexpr uid_t kNobody = 65534;

struct Ids {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
};

// Runs the switch in a child; the child exits 0 when it succeeded and left exactly `expected`.
int SwitchInChild(const std::string& path, bool follow, const Ids& expected) {
  // The checks run in a forked child, so a switch that succeeds does not drop the test process's
  // own root credentials.
  const int status = RunInChild([&] {
    // Exit 2 means the call itself failed, exit 3 that it succeeded but left other ids, and -1
    // that the child did not exit normally.
    if (!NLIBCProcResetCredentials(path.c_str(), follow)) {
      return 2;
    }
    Ids got = {};
    getresuid(&got.ruid, &got.euid, &got.suid);
    getresgid(&got.rgid, &got.egid, &got.sgid);
    return got.ruid == expected.ruid && got.euid == expected.euid && got.suid == expected.suid &&
                   got.rgid == expected.rgid && got.egid == expected.egid && got.sgid == expected.sgid
               ? 0
               : 3;
  });
  // RunInChild returns a wait status, which is decoded here into the child's exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProcCredentialsTest, SwitchesToTheOwner) {
  ScratchDir dir;
  ASSERT_TRUE(dir.Valid());
  const std::string nobody_file = dir / "nobody";
  const std::string group1_file = dir / "group1";
  const std::string link = dir / "link";
  ASSERT_TRUE(proc_test::WriteFile(nobody_file, ""));
  ASSERT_TRUE(proc_test::WriteFile(group1_file, ""));
  ASSERT_EQ(chown(nobody_file.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown(group1_file.c_str(), kNobody, 1), 0);
  // Because the link itself belongs to root, the follow=false case below stats the link and
  // expects the ids to stay root.
  ASSERT_EQ(symlink(nobody_file.c_str(), link.c_str()), 0);  // the link itself is root's

  // A file owned by nobody's user and group switches all three user ids and all three group ids.
  const Ids all_nobody = {kNobody, kNobody, kNobody, kNobody, kNobody, kNobody};
  // Group 1: only the effective ids change (to the owner's user and primary group).
  const Ids effective_only = {0, kNobody, 0, 0, kNobody, 0};
  const Ids root = {0, 0, 0, 0, 0, 0};

  EXPECT_EQ(SwitchInChild(nobody_file, true, all_nobody), 0);
  EXPECT_EQ(SwitchInChild(group1_file, true, effective_only), 0);
  EXPECT_EQ(SwitchInChild(link, true, all_nobody), 0);
  EXPECT_EQ(SwitchInChild(link, false, root), 0);
}

TEST(ProcCredentialsTest, FailsWithoutChangingAnything) {
  ScratchDir dir;
  ASSERT_TRUE(dir.Valid());
  const std::string unknown_owner = dir / "unknown";
  ASSERT_TRUE(proc_test::WriteFile(unknown_owner, ""));
  ASSERT_EQ(chown(unknown_owner.c_str(), 54321, 54321), 0);  // no such user

  // The three failure inputs are an owner uid with no user entry, a path that does not exist, and
  // a null path.
  for (const char* path : {unknown_owner.c_str(), "/nonexistent/file", static_cast<const char*>(nullptr)}) {
    const int status = RunInChild([path] {
      const bool ok = NLIBCProcResetCredentials(path, true);
      // Success for the child means the call reported failure and the process is still root, both
      // real and effective.
      return !ok && getuid() == 0 && geteuid() == 0 && getegid() == 0 ? 0 : 1;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (path ? path : "(null)");
  }
}

// The failures are recorded with the authorization facility at error priority, in their
// fixed texts: "ERROR: ..." without the module and line prefix.
TEST(ProcCredentialsTest, FailuresAreLoggedInTheirOwnTexts) {
  SIM_REQUIRE_ROOT();
  sim::Scenario scenario;
  // A bare sandbox with no volumes and no updater, just enough to capture what the calls send to
  // syslog.
  scenario.volumes = {};
  scenario.install_updater = false;
  sim::RunInSandbox(scenario, [](sim::Sandbox& box) {
    ASSERT_TRUE(proc_test::WriteFile("/tmp/unknown_owner", ""));
    ASSERT_EQ(chown("/tmp/unknown_owner", 54321, 54321), 0);  // no such user
    EXPECT_FALSE(NLIBCProcResetCredentials(nullptr, true));
    EXPECT_FALSE(NLIBCProcResetCredentials("/nonexistent/file", true));
    EXPECT_FALSE(NLIBCProcResetCredentials("/tmp/unknown_owner", true));
    std::vector<std::string> texts;
    for (const sim::SyslogRecord& r : box.Syslog()) {
      EXPECT_EQ(r.facility, LOG_AUTH) << r.text;
      EXPECT_EQ(r.priority, LOG_ERR) << r.text;
      texts.push_back(r.text);
    }
    // The records must match the calls one for one and in the same order, with no other syslog
    // lines.
    const std::vector<std::string> expected = {
        "ERROR: path shall NOT be NULL",
        "ERROR: stat(/nonexistent/file) [No such file or directory]",
        "ERROR: getpwuid(54321) [UID not found]",
    };
    EXPECT_EQ(texts, expected);
  });
}

}  // namespace
