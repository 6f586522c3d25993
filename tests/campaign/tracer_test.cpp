// The tracer of the crash campaign (oxn-crashtrace) on a small shell script inside the appliance:
// the numbering across the process tree, the kill, the failed calls, the freeze, the selection of
// the point; and the disk image that a power cut copies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/boot_archive.h"
#include "sim/sandbox.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kTracer[] = "/usr/local/bin/oxn-crashtrace";
constexpr char kList[] = "/run/trace.list";

// Six counted calls in four processes: the shell's redirections (open, write), a subshell's,
// /bin/mkdir and /bin/mv. Reads and the writes to the standard streams are not counted.
const std::string kScript =
    "cat /etc/hostname >/dev/null; echo one > /tmp/t/a; (echo two > /tmp/t/b); echo visible; "
    "/bin/mkdir /tmp/t/d; /bin/mv /tmp/t/a /tmp/t/c";

std::optional<std::string> ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::unique_ptr<sim::Sandbox> Box() {
  sim::Scenario s;
  s.files["/tmp/t/"] = "";
  s.disks.push_back(sim::BootPartition("/dev/nimbboot2", {{"zImage", "old kernel"}}));
  std::string error;
  auto box = sim::Sandbox::Create(s, &error);
  EXPECT_TRUE(box) << error;
  if (!box) return nullptr;
  const auto tracer = ReadHost(OXN_CRASHTRACE_PATH);
  EXPECT_TRUE(tracer && box->WriteFile(kTracer, *tracer, 0755));
  return box;
}

sim::RunResult Trace(sim::Sandbox& box, const std::vector<std::string>& options) {
  std::vector<std::string> argv = {kTracer, "--list", kList};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"--", "/bin/sh", "-c", kScript});
  return box.Run(argv);
}

// The list without pids: "N call detail", and the other lines as they are.
std::vector<std::string> Listed(sim::Sandbox& box, std::set<std::string>* pids = nullptr) {
  std::vector<std::string> lines;
  std::istringstream in(box.ReadFile(kList).value_or(""));
  for (std::string line; std::getline(in, line);) {
    const auto tab1 = line.find('\t');
    if (tab1 == std::string::npos) {
      lines.push_back(line);
      continue;
    }
    const auto tab2 = line.find('\t', tab1 + 1);
    if (pids != nullptr) pids->insert(line.substr(tab1 + 1, tab2 - tab1 - 1));
    std::string rest = line.substr(0, tab1) + " " + line.substr(tab2 + 1);
    std::replace(rest.begin(), rest.end(), '\t', ' ');
    lines.push_back(rest);
  }
  return lines;
}

TEST(CrashTracer, NumbersTheMutatingCallsOfTheWholeTreeInOneSequence) {
  SIM_REQUIRE_ROOT();
  auto box = Box();
  ASSERT_TRUE(box);
  const auto r = Trace(*box, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "visible\n");
  std::set<std::string> pids;
  const auto lines = Listed(*box, &pids);
  ASSERT_EQ(lines.size(), 7u) << testing::PrintToString(lines);
  EXPECT_THAT(lines[0], HasSubstr("1 openat /tmp/t/a O_CREAT O_TRUNC"));
  EXPECT_THAT(lines[1], HasSubstr("2 write fd 1 /tmp/t/a"));
  EXPECT_THAT(lines[2], HasSubstr("3 openat /tmp/t/b O_CREAT O_TRUNC"));
  EXPECT_THAT(lines[3], HasSubstr("4 write fd 1 /tmp/t/b"));
  EXPECT_THAT(lines[4], HasSubstr("5 mkdir /tmp/t/d"));
  EXPECT_THAT(lines[5], HasSubstr("6 rename"));
  EXPECT_THAT(lines[5], HasSubstr("/tmp/t/a -> /tmp/t/c"));
  EXPECT_EQ(lines[6], "total 6");
  EXPECT_EQ(pids.size(), 4u);  // the shell, the subshell, mkdir and mv
  EXPECT_EQ(box->ReadFile("/tmp/t/c"), "one\n");
}

// Each fault at its call, and what the script has done by then.
TEST(CrashTracer, KillsFailsOrFreezesAtTheChosenCall) {
  SIM_REQUIRE_ROOT();
  struct Case {
    std::vector<std::string> options;
    int status;
    std::string hit;  // the list's "hit" line
    std::optional<std::string> a, b, c;
    bool d;
    std::string err;  // a part of the script's standard error
  };
  const std::vector<Case> cases = {
      // Killed on entering the subshell's open: b never exists, nothing after it ran.
      {{"--at", "3", "--kill"}, 137, "hit 3 kill", "one\n", std::nullopt, std::nullopt, false, ""},
      // The first write fails: a stays empty, the script goes on.
      // (dash's echo calls every failed write an "I/O error"; the errno itself: see below.)
      {{"--at", "2", "--enospc"}, 0, "hit 2 enospc", std::nullopt, "two\n", "", true, "I/O error"},
      {{"--at", "4", "--eio"}, 0, "hit 4 eio", std::nullopt, "", "one\n", true, "I/O error"},
      // Only the writes under /tmp/t/b count: the first of them fails.
      {{"--only", "write", "--under", "/tmp/t/b", "--at", "1", "--eio"}, 0, "hit 4 eio", std::nullopt, "", "one\n",
       true, "I/O error"},
      // A point the run never reaches changes nothing.
      {{"--at", "7", "--kill"}, 0, "", std::nullopt, "two\n", "one\n", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    auto box = Box();
    ASSERT_TRUE(box);
    const auto r = Trace(*box, c.options);
    EXPECT_EQ(r.status, c.status) << r.err;
    const auto lines = Listed(*box);
    if (c.hit.empty()) {
      for (const auto& l : lines) EXPECT_FALSE(l.starts_with("hit ")) << l;
    } else {
      EXPECT_THAT(lines, testing::Contains(c.hit));
    }
    EXPECT_EQ(box->ReadFile("/tmp/t/a"), c.a);
    EXPECT_EQ(box->ReadFile("/tmp/t/b"), c.b);
    EXPECT_EQ(box->ReadFile("/tmp/t/c"), c.c);
    EXPECT_EQ(box->Exists("/tmp/t/d"), c.d);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    // Nothing of the traced tree is left: only init and the shell that counts run in the appliance.
    const auto ps = box->Run({"/bin/sh", "-c", "set -- /proc/[0-9]*; echo $#"});
    EXPECT_EQ(ps.out, "2\n");
  }
}

// The failed call returns the chosen error to the program.
TEST(CrashTracer, FailedCallReturnsTheChosenError) {
  SIM_REQUIRE_ROOT();
  for (const auto& [fault, text] : std::vector<std::pair<std::string, std::string>>{
           {"--enospc", "No space left on device"}, {"--eio", "Input/output error"}}) {
    SCOPED_TRACE(fault);
    auto box = Box();
    ASSERT_TRUE(box);
    const auto r = box->Run({kTracer, "--only", "write", "--at", "1", fault, "--", "/bin/sh", "-c",
                             "printf data | dd of=/tmp/t/e status=none"});
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("dd: error writing '/tmp/t/e': " + text));
    EXPECT_EQ(box->ReadFile("/tmp/t/e"), "");
  }
}

// The freeze stops the tree at the call and runs the command before the kill: it sees the state
// just before the call.
TEST(CrashTracer, FreezeRunsTheCommandWhileTheTreeStandsStill) {
  SIM_REQUIRE_ROOT();
  auto box = Box();
  ASSERT_TRUE(box);
  const auto r = Trace(*box, {"--at", "4", "--freeze", "cat /tmp/t/a /tmp/t/b > /run/seen; set -- /proc/[0-9]*; echo $# > /run/procs"});
  EXPECT_EQ(r.status, 137);
  EXPECT_THAT(Listed(*box), testing::IsSupersetOf({std::string("hit 4 freeze"), std::string("freeze-command 0")}));
  EXPECT_EQ(box->ReadFile("/run/seen"), "one\n");  // b is open, nothing written yet
  // init, the tracer, the frozen shell and subshell, and the command's shell.
  EXPECT_EQ(box->ReadFile("/run/procs"), "5\n");
  EXPECT_EQ(box->ReadFile("/tmp/t/b"), "");
  EXPECT_FALSE(box->Exists("/tmp/t/d"));
}

// "/.sim/images/<device>" is the disk's backing image as the loop device has it: a file written
// to the mounted filesystem is not in it until the filesystem writes it back (here: unmounted).
TEST(CrashTracer, DiskImageShowsOnlyWhatReachedTheDisk) {
  SIM_REQUIRE_ROOT();
  auto box = Box();
  ASSERT_TRUE(box);
  const auto r = box->Run(
      {"/bin/sh", "-c",
       "mkdir -p /tmp/m && mount /dev/nimbboot2 /tmp/m && echo fresh > /tmp/m/fresh && "
       "cat /.sim/images/nimbboot2 > /tmp/cut.img && umount /tmp/m && cat /.sim/images/nimbboot2 > /tmp/after.img && "
       "for i in cut after; do debugfs -R 'cat /fresh' /tmp/$i.img 2>/dev/null | tr -d '\\n'; echo \" $i\"; done; "
       "debugfs -R 'cat /zImage' /tmp/cut.img 2>/dev/null"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, " cut\nfresh after\nold kernel");
}

}  // namespace
