// Configuration flags and system information, each run in a fresh appliance sandbox so that the
// real paths ("/etc.defaults/nimbinfo.conf", the marker files in "/tmp", "/proc/sys/kernel")
// are used; NLIBCFileTouch also in a scratch directory of the build tree.
#include "lib/core/conf/conf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/core/error/error.h"
#include "sim/sandbox.h"
#include "tests/scratch_dir.h"

namespace {

// Each WithModel scenario fills this model file, and WriteModel rewrites it inside a running
// sandbox; the disaster-recovery test shows NLIBCConfSystemDRRunning reads another file.
constexpr const char* kModel = "/etc.defaults/nimbinfo.conf";

// Builds a scenario whose only planted file is the model file with the given text, so each test
// starts from exactly the keys it lists.
sim::Scenario WithModel(const std::string& model) {
  sim::Scenario s;
  s.files[kModel] = model;
  return s;
}

// Uses lstat so that a symbolic link counts as present even when its target is missing; stat would
// follow the link and report a dangling one as absent.
bool Exists(const char* path) {
  struct stat st {};
  return ::lstat(path, &st) == 0;
}

// The temporary stream truncates the file, writes and closes at the end of the statement, so the
// new content is on disk before the next call reads it.
void WriteModel(const std::string& content) { std::ofstream(kModel, std::ios::trunc) << content; }

// Only the first syslog record containing the text is judged: the result is whether that record
// has LOG_ERR priority, so a later matching error record is not considered; no match gives false.
bool Logged(const sim::Sandbox& box, const std::string& text) {
  for (const sim::SyslogRecord& r : box.Syslog()) {
    if (r.text.find(text) != std::string::npos) return r.priority == LOG_ERR;
  }
  return false;
}

// ---------------------------------------------------------------- NLIBCConfIsYes and cached flags

TEST(ConfFlags, IsYesReadsTheModelFile) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(
      WithModel("supportraid=\"YES\"\n"
                "plugbox=\"yes\"\n"
                "spaced =  \"yes\"  \n"
                "inner=\" yes \"\n"
                "yess=\"yess\"\n"
                "long=\"yes please\"\n"
                "no=\"no\"\n"
                "empty=\"\"\n"
                "#commented=\"yes\"\n"),
      [] {
        struct Case {
          const char* key;
          int expected;
        };
        // Read together, the cases show blanks around the key and outside the quotes are dropped,
        // "YES" counts, and a line starting with '#' defines no key; a missing key gives 0, not an
        // error.
        for (const Case& c : std::vector<Case>{{"supportraid", 1},
                                               {"plugbox", 1},
                                               {"spaced", 1},
                                               {"inner", 0},  // blanks inside quotes stay
                                               {"yess", 0},
                                               {"long", 0},  // does not fit 5 bytes
                                               {"no", 0},
                                               {"empty", 0},
                                               {"#commented", 0},
                                               {"absent", 0}}) {
          EXPECT_EQ(NLIBCConfIsYes(c.key), c.expected) << c.key;
        }
        // A null key is answered like an absent key, with 0 rather than a failure code.
        EXPECT_EQ(NLIBCConfIsYes(nullptr), 0);
      });
}

TEST(ConfFlags, IsYesWithoutModelFile) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(sim::Scenario{}, [] {
    ::unlink(kModel);
    EXPECT_EQ(NLIBCConfIsYes("supportraid"), 0);
    EXPECT_EQ(NLIBCConfSupportRaid(), 0);
    EXPECT_EQ(NLIBCConfIsPlugbox(), 0);
    EXPECT_EQ(NLIBCConfIsKeaOxn(), 0);
  });
}

TEST(ConfFlags, CapitalsCountForSupportRaidButNotForKeaOxn) {
  SIM_REQUIRE_ROOT();
  // supportraid and plugbox accept "YES" and "Yes", while kea_oxn in the same file gives 0, so
  // that flag needs lower-case "yes".
  sim::RunInSandbox(WithModel("supportraid=\"YES\"\nplugbox=\"Yes\"\nkea_oxn=\"YES\"\n"), [] {
    EXPECT_EQ(NLIBCConfSupportRaid(), 1);
    EXPECT_EQ(NLIBCConfIsPlugbox(), 1);
    EXPECT_EQ(NLIBCConfIsKeaOxn(), 0);
  });
  // Each case runs in its own sandbox because the flag is kept after its first read (see
  // FlagsAreEvaluatedOncePerProcess); in one sandbox the second call would repeat the first
  // answer. "yes!" gives 0, so trailing characters are not ignored.
  sim::RunInSandbox(WithModel("kea_oxn=\"yes\"\n"), [] { EXPECT_EQ(NLIBCConfIsKeaOxn(), 1); });
  sim::RunInSandbox(WithModel("kea_oxn=\"yes!\"\n"), [] { EXPECT_EQ(NLIBCConfIsKeaOxn(), 0); });
}

TEST(ConfFlags, FlagsAreEvaluatedOncePerProcess) {
  SIM_REQUIRE_ROOT();
  // The values are unquoted here, which the flags accept as well as quoted ones.
  sim::RunInSandbox(WithModel("supportraid=yes\nplugbox=yes\nkea_oxn=yes\n"), [] {
    ASSERT_EQ(NLIBCConfSupportRaid(), 1);
    ASSERT_EQ(NLIBCConfIsPlugbox(), 1);
    ASSERT_EQ(NLIBCConfIsKeaOxn(), 1);
    // The flags have already been read once in this process; rewriting the model afterwards tells
    // the cached flags apart from a fresh read.
    WriteModel("supportraid=no\nplugbox=no\nkea_oxn=no\n");
    EXPECT_EQ(NLIBCConfIsYes("supportraid"), 0);  // the file did change...
    EXPECT_EQ(NLIBCConfSupportRaid(), 1);         // ...the cached flags did not
    EXPECT_EQ(NLIBCConfIsPlugbox(), 1);
    EXPECT_EQ(NLIBCConfIsKeaOxn(), 1);
  });
}

// ---------------------------------------------------------------- dual head

struct DualHeadCase {
  const char* name;
  const char* model;
  const char* marker;  // marker file present before the call, or null
  // Value NLIBCConfSupportDualHead must return for this case.
  int expected;
  const char* markerAfter;  // marker that must exist afterwards
};

TEST(ConfFlags, DualHeadWithAndWithoutMarkers) {
  SIM_REQUIRE_ROOT();
  // An existing marker overrides the model key in both directions; with no marker the model
  // decides and the call leaves the marker that matches its answer.
  const std::vector<DualHeadCase> cases = {
      {"yes, no marker", "support_dual_head=\"yes\"\n", nullptr, 1, "/tmp/.dualhead"},
      {"YES, no marker", "support_dual_head=\"YES\"\n", nullptr, 1, "/tmp/.dualhead"},
      {"no, no marker", "support_dual_head=\"no\"\n", nullptr, 0, "/tmp/.not.dualhead"},
      {"absent, no marker", "", nullptr, 0, "/tmp/.not.dualhead"},
      {"marker says no", "support_dual_head=\"yes\"\n", "/tmp/.not.dualhead", 0,
       "/tmp/.not.dualhead"},
      {"marker says yes", "support_dual_head=\"no\"\n", "/tmp/.dualhead", 1, "/tmp/.dualhead"},
  };
  // A fresh sandbox per case is needed because the answer is cached per process and the markers
  // left by one case would decide the next.
  for (const DualHeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Scenario scenario = WithModel(c.model);
    if (c.marker != nullptr) scenario.files[c.marker] = "";
    sim::RunInSandbox(scenario, [&c] {
      EXPECT_EQ(NLIBCConfSupportDualHead(), c.expected);
      EXPECT_TRUE(Exists(c.markerAfter));
      // The marker of the opposite answer; after the call it must not exist, and it is then
      // created to show the cached answer ignores it.
      const char* other = c.expected == 1 ? "/tmp/.not.dualhead" : "/tmp/.dualhead";
      EXPECT_FALSE(Exists(other));
      // Cached for the process: a marker appearing later changes nothing.
      std::ofstream(other) << "";
      EXPECT_EQ(NLIBCConfSupportDualHead(), c.expected);
    });
  }
}

TEST(ConfFlags, DualHeadMarkerIsNotCreatedThroughASymlink) {
  SIM_REQUIRE_ROOT();
  // This overload of the lambda takes the sandbox so the test can read its syslog records.
  sim::RunInSandbox(WithModel("support_dual_head=yes\n"), [](sim::Sandbox& box) {
    // The link points at a path that does not exist, so if the marker were created by following
    // the link, /tmp/planted would appear.
    ASSERT_EQ(::symlink("/tmp/planted", "/tmp/.dualhead"), 0);
    EXPECT_EQ(NLIBCConfSupportDualHead(), 1);
    EXPECT_FALSE(Exists("/tmp/planted"));
    // The link is not root's marker: it is removed, and root's own marker takes its place.
    EXPECT_TRUE(Logged(box, "ignore '/tmp/.dualhead': not root's own regular file"));
    struct stat st {};
    ASSERT_EQ(::lstat("/tmp/.dualhead", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Owner 0 and a regular file show root's own marker replaced the link rather than being
    // written through it.
    EXPECT_EQ(st.st_uid, 0u);
  });
}

// ---------------------------------------------------------------- system disaster recovery

TEST(ConfFlags, SystemDrRunningFollowsMarkersEveryCall) {
  SIM_REQUIRE_ROOT();
  sim::Scenario running;
  running.files["/etc/nimbinfo.conf"] = "runsystemdr=\"yes\"\n";
  sim::RunInSandbox(running, [] {
    // Model has runsystemdr "yes" in /etc/nimbinfo.conf and no marker yet, so the call answers 1
    // and leaves the running marker.
    EXPECT_EQ(NLIBCConfSystemDRRunning(), 1);
    EXPECT_TRUE(Exists("/tmp/.systemdr.running"));
    EXPECT_FALSE(Exists("/tmp/.systemdr.not.running"));
    // Not cached: the markers decide on every call.
    ASSERT_EQ(::unlink("/tmp/.systemdr.running"), 0);
    std::ofstream("/tmp/.systemdr.not.running") << "";
    EXPECT_EQ(NLIBCConfSystemDRRunning(), 0);
  });

  sim::Scenario idle;
  idle.files["/etc/nimbinfo.conf"] = "runsystemdr=\"no\"\n";
  // The model file in /etc.defaults is not the one read.
  idle.files[kModel] = "runsystemdr=\"yes\"\n";
  sim::RunInSandbox(idle, [] {
    EXPECT_EQ(NLIBCConfSystemDRRunning(), 0);
    EXPECT_TRUE(Exists("/tmp/.systemdr.not.running"));
    EXPECT_FALSE(Exists("/tmp/.systemdr.running"));
  });

  sim::Scenario marked;
  marked.files["/etc/nimbinfo.conf"] = "runsystemdr=\"no\"\n";
  // A running marker present before the call wins over "no" in the configuration file.
  marked.files["/tmp/.systemdr.running"] = "";
  sim::RunInSandbox(marked, [] { EXPECT_EQ(NLIBCConfSystemDRRunning(), 1); });
}

// ---------------------------------------------------------------- hardware version, system disk

TEST(SysInfo, HardwareVersion) {
  SIM_REQUIRE_ROOT();
  struct Case {
    const char* content;
    int size;
    int result;
    const char* text;
  };
  // A version is cut at its first '-' ("RS3617xs-j2-j3" gives "RS3617xs"); with no '-' the content
  // is copied as read, newline included. Size 4 leaves room for 3 characters and the NUL. An empty
  // file fails with -1.
  const std::vector<Case> cases = {
      {"DS918+-j\n", 32, 0, "DS918+"},     {"RS3617xs-j2-j3\n", 32, 0, "RS3617xs"},
      {"RS3617xs\n", 32, 0, "RS3617xs\n"},  // no cut: the newline stays
      {"RS3617xs\n", 4, 0, "RS3"},         {"", 32, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    sim::Scenario scenario;
    scenario.kernel["nimb_hw_version"] = c.content;
    sim::RunInSandbox(scenario, [&c] {
      char buf[32];
      // Filling with 'x' makes a missing terminator or an uncut copy show up in the string
      // comparison.
      std::memset(buf, 'x', sizeof buf);
      EXPECT_EQ(NIMBHWVersionGet(buf, c.size), c.result);
      if (c.result == 0) {
        EXPECT_STREQ(buf, c.text);
      }
      // A null buffer fails with -1 even when the kernel file holds a valid version.
      EXPECT_EQ(NIMBHWVersionGet(nullptr, 32), -1);
    });
  }
  // Without the kernel file there is no version.
  sim::RunInSandbox(sim::Scenario{}, [] {
    char buf[32];
    // Confirms the empty scenario really has no kernel file, so the -1 comes from its absence.
    ASSERT_FALSE(Exists("/proc/sys/kernel/nimb_hw_version"));
    EXPECT_EQ(NIMBHWVersionGet(buf, 32), -1);
  });
}

// The system disk depends on the supportraid flag: "yes" gives "/dev/md0", "no" gives "/dev/sda1".
TEST(SysInfo, SystemDiskDevicePath) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(WithModel("supportraid=\"yes\"\n"), [] {
    char buf[32];
    ASSERT_EQ(NIMBDiskSysDevicePathGet(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/dev/md0");
  });
  sim::RunInSandbox(WithModel("supportraid=\"no\"\n"), [](sim::Sandbox& box) {
    char buf[32];
    ASSERT_EQ(NIMBDiskSysDevicePathGet(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/dev/sda1");
    ASSERT_EQ(NIMBDiskSysDevicePathGet(buf, 5), 0);  // cut to the caller's size
    EXPECT_STREQ(buf, "/dev");
    // Size 0 fails with -1 instead of writing an empty string.
    EXPECT_EQ(NIMBDiskSysDevicePathGet(buf, 0), -1);
    EXPECT_EQ(NIMBDiskSysDevicePathGet(nullptr, 32), -1);
    // The null or zero-size calls above log this text at error priority.
    EXPECT_TRUE(Logged(box, "out put szDevPath can not be NULL and path length can't be zero"));
  });
}

// ---------------------------------------------------------------- NLIBCFileTouch

class FileTouch : public ::testing::Test {
 protected:
  // An assertion failing in SetUp stops the test before its body runs, so no test touches paths
  // under an invalid scratch directory.
  void SetUp() override { ASSERT_TRUE(scratch_.Valid()); }
  // Joins the name under the scratch directory; names with a '/' such as "missing/marker" point
  // into subdirectories that are not created.
  std::string Path(const char* name) const { return scratch_ / name; }

  oxn_test::ScratchDir scratch_{"touch"};
};

TEST_F(FileTouch, CreatesAnEmptyFile) {
  const std::string path = Path("marker");
  EXPECT_EQ(NLIBCFileTouch(path.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(FileTouch, LeavesAnExistingFileAlone) {
  const std::string path = Path("existing");
  std::ofstream(path) << "content";
  // Sets access and modification times to 1000000000 seconds after the epoch, so any update by the
  // touch call would show in st_mtim.
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  EXPECT_EQ(NLIBCFileTouch(path.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // 7 is the length of "content": the existing data is neither truncated nor appended to.
  EXPECT_EQ(st.st_size, 7);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
}

TEST_F(FileTouch, Failures) {
  // The parent directory "missing" does not exist and is not created, so the call fails.
  EXPECT_EQ(NLIBCFileTouch(Path("missing/marker").c_str()), -1);
  EXPECT_EQ(NLIBCFileTouch(scratch_.Path().c_str()), -1);  // a directory is not a file
  // A dangling symbolic link is not followed: nothing is created at its target.
  ASSERT_EQ(::symlink(Path("target").c_str(), Path("link").c_str()), 0);
  EXPECT_EQ(NLIBCFileTouch(Path("link").c_str()), -1);
  EXPECT_FALSE(std::filesystem::exists(Path("target")));
  // Clears the error first, so the code checked below is the one set by the null call and not left
  // over from the failures above.
  NLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(NLIBCFileTouch(nullptr), -1);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
}

}  // namespace
