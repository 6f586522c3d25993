// The hook runner over tables of test actions (build filter, hard and soft rows, post-hooks,
// children that crash, a caller that ignores SIGCHLD), and the real tables' build filter.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/sandbox.h"
#include "updater/hooks/hooks.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Ran reads and removes this file after each step, so every count starts from empty.
constexpr const char* kRanFile = "/tmp/hooks-ran";

// Each action notes its name in kRanFile (from its child process).
void Mark(const char* name) {
  // Append mode keeps the lines from successive child processes in order without overwriting, and
  // O_CLOEXEC keeps the descriptor out of any program the child execs. A failed open just leaves
  // no mark.
  const int fd = open(kRanFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string line = std::string(name) + "\n";
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

int Ok() {
  Mark("ok");
  return 0;
}
int Ok2() {
  Mark("ok2");
  return 0;
}
int Fail7() {
  Mark("fail7");
  return 7;
}
int FailMinus1() {
  Mark("minus1");
  return -1;
}
// The mark is written before the process kills itself, so Ran shows that the action started even
// though it never returns.
int Crash() {
  Mark("crash");
  kill(getpid(), SIGKILL);
  return 0;
}
// 0 when standard input, output and error are all "/dev/null".
int StdioOnDevNull() {
  struct stat null_st {};
  // The distinct codes: 1 when /dev/null cannot be examined, and 3 when any of descriptors 0 to 2
  // is not that same character device.
  if (stat("/dev/null", &null_st) != 0) return 1;
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_rdev != null_st.st_rdev || !S_ISCHR(st.st_mode)) return 3;
  }
  return 0;
}

std::vector<std::string> Ran() {
  std::vector<std::string> names;
  std::ifstream in(kRanFile);
  for (std::string line; std::getline(in, line);) names.push_back(line);
  // Removing the file after reading makes each call report only the actions since the previous
  // call.
  unlink(kRanFile);
  return names;
}

// A bare unit with no volumes and no installed updater.
sim::Scenario Unit() {
  sim::Scenario s;
  s.volumes = {};
  s.install_updater = false;
  return s;
}

int Logged(const sim::Sandbox& box, const std::string& text) {
  int n = 0;
  for (const auto& r : box.Syslog()) n += r.text.find(text) != std::string::npos ? 1 : 0;
  return n;
}

struct FilterCase {
  uint32_t rowBuild, installed;
  bool runs;
};

TEST(HookRunner, BuildFilter) {
  SIM_REQUIRE_ROOT();
  const std::vector<FilterCase> cases = {
      {23722, 23722, true}, {23722, 23723, false}, {25000, 25000, true}, {25000, 25001, false},
      {23722, 0, true},     {0, 99999, true},      {0, 0, true},         {0xFFFFFFFFu, 0xFFFFFFFFu, true},
  };
  std::string error;
  auto box = sim::Sandbox::Create(Unit(), &error);
  ASSERT_TRUE(box) << error;
  sim::RunInSandbox(*box, [&] {
    for (const FilterCase& c : cases) {
      SCOPED_TRACE(std::to_string(c.rowBuild) + " installed " + std::to_string(c.installed));
      const HOOK_ENTRY ok{c.rowBuild, Ok, HOOK_TYPE_HARD};
      EXPECT_EQ(RunHookEntry(&ok, c.installed), 0);
      EXPECT_EQ(Ran().size(), c.runs ? 1u : 0u);
      const HOOK_ENTRY failing{c.rowBuild, Fail7, HOOK_TYPE_SOFT};
      // A skipped row returns 0 even for a failing action; a row that runs returns the action's
      // status, here 7.
      EXPECT_EQ(RunHookEntry(&failing, c.installed), c.runs ? 7 : 0);
      EXPECT_EQ(Ran().size(), c.runs ? 1u : 0u);
    }
    // A null entry returns -1 and logs "bad parameter", once in this test.
    EXPECT_EQ(RunHookEntry(nullptr, 0), -1);
  });
  // Only rows with a build number announce themselves; failures name the row's build.
  EXPECT_EQ(Logged(*box, "execute hook action for version: 23722"), 4);
  EXPECT_EQ(Logged(*box, "execute hook action for version: 25000"), 2);
  EXPECT_EQ(Logged(*box, "execute hook action for version: 0"), 0);
  EXPECT_EQ(Logged(*box, "failed to execute action: 23722"), 2);
  EXPECT_EQ(Logged(*box, "failed to execute action: 0"), 2);
  EXPECT_EQ(Logged(*box, "bad parameter"), 1);
}

struct TableCase {
  std::string name;
  std::vector<HOOK_ENTRY> rows;  // without the end row
  int kind;
  int expected;
  std::vector<std::string> ran;
  std::vector<std::string> logged;
};

TEST(HookRunner, HardPreHooksStopSoftOnesAndPostHooksDoNot) {
  SIM_REQUIRE_ROOT();
  // In "a hard failure stops", the row typed 1 fails with 7 and the walk goes on. The row typed 2
  // returns -1, which comes back through the child's exit status as 255 and ends the walk before
  // Ok2. A hard row killed by a signal gives -1 instead. In the post case, the row with build
  // 25000 runs with installed 24000, and each failure is logged by build and status.
  const std::vector<TableCase> cases = {
      {"all succeed", {{0, Ok, 2}, {0, Ok2, 1}}, HOOK_KIND_PRE, 0, {"ok", "ok2"}, {}},
      {"a soft failure goes on",
       {{0, Fail7, HOOK_TYPE_SOFT}, {0, Ok, HOOK_TYPE_HARD}},
       HOOK_KIND_PRE,
       0,
       {"fail7", "ok"},
       {"failed to execute action: 0"}},
      {"a hard failure stops",
       {{0, Ok, 2}, {0, Fail7, 1}, {0, FailMinus1, 2}, {0, Ok2, 2}},
       HOOK_KIND_PRE,
       255,
       {"ok", "fail7", "minus1"},
       {"upgrade flow is interruptted by hard type pre-hook, err=255"}},
      {"a hard hook killed by a signal stops",
       {{0, Crash, HOOK_TYPE_HARD}, {0, Ok, HOOK_TYPE_HARD}},
       HOOK_KIND_PRE,
       -1,
       {"crash"},
       {"ended by signal 9", "upgrade flow is interruptted by hard type pre-hook, err=-1"}},
      {"a soft hook killed by a signal goes on",
       {{0, Crash, HOOK_TYPE_SOFT}, {0, Ok, HOOK_TYPE_HARD}},
       HOOK_KIND_PRE,
       0,
       {"crash", "ok"},
       {"ended by signal 9"}},
      {"skipped rows do not count",
       {{100, FailMinus1, HOOK_TYPE_HARD}, {0, Ok, HOOK_TYPE_HARD}},
       HOOK_KIND_PRE,
       0,
       {"ok"},
       {}},
      {"post-hook failures are logged, every row runs",
       {{25000, Fail7, HOOK_TYPE_HARD}, {0, Crash, HOOK_TYPE_HARD}, {0, Ok, HOOK_TYPE_HARD}},
       HOOK_KIND_POST,
       0,
       {"fail7", "crash", "ok"},
       {"post-hook of version 25000 failed, err=7", "post-hook of version 0 failed, err=-1"}},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HOOK_ENTRY> table = c.rows;
    // The end row, with a null action, closes the table.
    table.push_back({0, nullptr, 0});
    std::string error;
    // A fresh sandbox for each case keeps that case's syslog counts separate.
    auto box = sim::Sandbox::Create(Unit(), &error);
    ASSERT_TRUE(box) << error;
    sim::RunInSandbox(*box, [&] {
      // With installed build 24000, the row with build 100 is skipped, so its failing action
      // neither runs nor counts.
      EXPECT_EQ(oxn::hooks::RunHookTable(table.data(), c.kind, 24000), c.expected);
      EXPECT_THAT(Ran(), ElementsAreArray(c.ran));
    });
    for (const std::string& text : c.logged) EXPECT_EQ(Logged(*box, text), 1) << text;
    // A successful walk must also leave no interruption message.
    if (c.expected == 0) {
      EXPECT_EQ(Logged(*box, "upgrade flow is interruptted"), 0);
    }
  }
}

TEST(HookRunner, ActionsRunInAChildWithStreamsOnDevNullEvenWhenSigchldIsIgnored) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(Unit(), [] {
    EXPECT_EQ(RunHookAction(StdioOnDevNull), 0);
    EXPECT_EQ(RunHookAction(Fail7), 7);
    // The action's -1 comes back as 255, the low byte of the exit status. A null action returns -1
    // and runs nothing.
    EXPECT_EQ(RunHookAction(FailMinus1), 255);
    EXPECT_EQ(RunHookAction(nullptr), -1);
    // With SIGCHLD ignored, the kernel reaps children itself and wait cannot collect their status;
    // the runner must still report 7, and -1 for the kill.
    ASSERT_NE(signal(SIGCHLD, SIG_IGN), SIG_ERR);
    EXPECT_EQ(RunHookAction(Fail7), 7);
    EXPECT_EQ(RunHookAction(Crash), -1);
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);  // the caller's setting is back
    // StdioOnDevNull and the null action leave no mark, so four names remain, in call order.
    EXPECT_THAT(Ran(), ElementsAre("fail7", "minus1", "fail7", "crash"));
  });
}

TEST(HookTables, InstalledBuildSelectsRows) {
  SIM_REQUIRE_ROOT();
  struct Case {
    std::string version;  // "/etc.defaults/VERSION", empty for none
    bool row5, row6;
    bool unreadable;  // the build number cannot be read: every row runs
  };
  // Row 5 runs only on build 23722; row 6 runs on 23722, 23723 and 25000 but not on 25001. A
  // missing file, or a number too large for 32 bits, makes the build unreadable.
  for (const Case& c : std::vector<Case>{{"buildnumber=\"23722\"\n", true, true, false},
                                         {"buildnumber=\"23723\"\n", false, true, false},
                                         {"buildnumber=\"25000\"\n", false, true, false},
                                         {"buildnumber=\"25001\"\n", false, false, false},
                                         {"", true, true, true},
                                         {"buildnumber=\"12345678901234567\"\n", true, true, true}}) {
    SCOPED_TRACE(c.version);
    auto s = Unit();
    if (!c.version.empty()) s.files["/etc.defaults/VERSION"] = c.version;
    std::string error;
    auto box = sim::Sandbox::Create(s, &error);
    ASSERT_TRUE(box) << error;
    sim::RunInSandbox(*box, [] {
      // In this bare unit, both real tables return 0.
      EXPECT_EQ(RunHooks(HOOK_KIND_PRE), 0);
      EXPECT_EQ(RunHooks(HOOK_KIND_POST), 0);
    });
    EXPECT_EQ(Logged(*box, "execute hook action for version: 23722"), c.row5 ? 1 : 0);
    EXPECT_EQ(Logged(*box, "execute hook action for version: 25000"), c.row6 ? 1 : 0);
    // Both table walks read the build number.
    EXPECT_EQ(Logged(*box, "Failed to get buildnum from /etc.defaults/VERSION"), c.unreadable ? 2 : 0);
  }
}

}  // namespace
