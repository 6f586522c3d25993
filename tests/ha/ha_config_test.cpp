// Whether a cluster runs and this node is active (markers and settings), the configuration
// items with their cache, and the node's host name from each of its sources.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/error/error.h"
#include "lib/core/lock/lock.h"
#include "lib/ha/ha.h"
#include "tests/ha/ha_test_util.h"

namespace ha_test {
namespace {

constexpr const char* kRunning = "/tmp/.ha.running";
constexpr const char* kNotRunning = "/tmp/.ha.not.running";
constexpr const char* kRoleActive = "/tmp/ha_role_active";
constexpr const char* kCache = "/tmp/.ha.conf";
// How a marker is present: absent, root's regular file, another user's file, or a link to
// root's regular file.
enum class Marker { kNone, kRoot, kUser, kLink };

void PutMarker(const char* path, Marker m) {
  unlink(path);
  switch (m) {
    case Marker::kNone:
      break;
    case Marker::kRoot:
      Put(path, "");
      break;
    case Marker::kUser:
      Put(path, "", kUser);
      break;
    case Marker::kLink:
      Put("/tmp/root-owned", "");
      ASSERT_EQ(symlink("/tmp/root-owned", path), 0);
      break;
  }
}

struct RunningCase {
  std::string name;
  Marker running, notRunning;
  bool supportHa, runHa;
  int expected;
  bool notRunningCreated;  // a root-owned "/tmp/.ha.not.running" exists afterwards
};

TEST(HaRunning, MarkersAndSettings) {
  SIM_REQUIRE_ROOT();
  const std::vector<RunningCase> cases = {
      {"settings yes", Marker::kNone, Marker::kNone, true, true, 1, false},
      {"runha missing", Marker::kNone, Marker::kNone, true, false, 0, true},
      {"support_ha missing", Marker::kNone, Marker::kNone, false, true, 0, true},
      {"running marker", Marker::kRoot, Marker::kNone, false, false, 1, false},
      {"both markers", Marker::kRoot, Marker::kRoot, false, false, 1, false},
      {"not-running marker wins over settings", Marker::kNone, Marker::kRoot, true, true, 0, false},
      {"running marker of another user", Marker::kUser, Marker::kNone, false, false, 0, true},
      {"running marker as a link", Marker::kLink, Marker::kNone, false, false, 0, true},
      {"not-running marker of another user", Marker::kNone, Marker::kUser, true, true, 1, false},
      {"not-running marker as a link", Marker::kNone, Marker::kLink, true, true, 1, false},
  };
  sim::RunInSandbox(Unit(), [&] {
    for (const RunningCase& c : cases) {
      SCOPED_TRACE(c.name);
      PutMarker(kRunning, c.running);
      PutMarker(kNotRunning, c.notRunning);
      Put("/etc.defaults/nimbinfo.conf", c.supportHa ? "support_ha=\"yes\"\n" : "unique=\"x\"\n");
      Put("/etc/nimbinfo.conf", c.runHa ? "runha=\"YES\"\n" : "");
      const bool hadRootMarker = c.notRunning == Marker::kRoot;
      EXPECT_EQ(HAIsRunning(), c.expected);
      struct stat st {};
      const bool rootMarker = lstat(kNotRunning, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0;
      EXPECT_EQ(rootMarker && !hadRootMarker, c.notRunningCreated);
      if (c.notRunning == Marker::kUser) {
        EXPECT_EQ(st.st_uid, kUser);  // a planted file is left as it is
      }
    }
  });
}

TEST(HaRunning, NoCallButTheFirstAsksTheSettingsOnceNotRunning) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(Unit(), [] {
    Put("/etc/nimbinfo.conf", "");
    EXPECT_EQ(HAIsRunning(), 0);
    EXPECT_TRUE(Exists(kNotRunning));
    EXPECT_EQ(Get(kNotRunning), "");
    // Switching the cluster on later has no effect until the marker goes.
    Put("/etc/nimbinfo.conf", "runha=\"yes\"\n");
    EXPECT_EQ(HAIsRunning(), 0);
    unlink(kNotRunning);
    EXPECT_EQ(HAIsRunning(), 1);
    EXPECT_FALSE(Exists(kNotRunning));
  });
}

TEST(HaRunning, RoleActive) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(Unit(), [] {
    struct Case {
      const char* name;
      bool running;
      Marker role;
      int expected;
    };
    for (const Case& c : {Case{"active", true, Marker::kRoot, 1}, Case{"no role marker", true, Marker::kNone, 0},
                          Case{"not running", false, Marker::kRoot, 0},
                          Case{"role marker of another user", true, Marker::kUser, 0},
                          Case{"role marker as a link", true, Marker::kLink, 0}}) {
      SCOPED_TRACE(c.name);
      PutMarker(kRunning, c.running ? Marker::kRoot : Marker::kNone);
      PutMarker(kNotRunning, c.running ? Marker::kNone : Marker::kRoot);
      PutMarker(kRoleActive, c.role);
      EXPECT_EQ(HAIsRoleActive(), c.expected);
    }
  });
}

std::optional<std::string> Conf(int item, int index = 0, int size = 1100) {
  std::vector<char> buf(static_cast<size_t>(size) + 1, 'x');
  if (HAConfGet(item, index, buf.data(), size) != 0) return std::nullopt;
  return std::string(buf.data());
}

TEST(HaConf, ValuesComeFromTheCacheOrTheConfigurationWhichFillsTheCache) {
  SIM_REQUIRE_ROOT();
  auto s = Unit();
  s.files[sim::kHaConf] = "host0=\"nodeA\"\nhost1 = nodeB\ncorosync_key=\"secret\"\n";
  sim::RunInSandbox(s, [](sim::Sandbox& box) {
    // No cache: the configuration's value, and the cache receives it (root's own file).
    EXPECT_EQ(Conf(HA_CONF_HOST0), "nodeA");
    EXPECT_EQ(Get(kCache), "host0=\"nodeA\"\n");
    struct stat st {};
    ASSERT_EQ(lstat(kCache, &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // A cache without the key: taken from the configuration and added, other keys kept.
    EXPECT_EQ(Conf(HA_CONF_HOST1), "nodeB");
    EXPECT_EQ(Get(kCache), "host0=\"nodeA\"\nhost1=\"nodeB\"\n");
    // The cache wins over the configuration.
    Put(kCache, "host0=\"cachedA\"\n");
    EXPECT_EQ(Conf(HA_CONF_HOST0), "cachedA");
    // The corosync key is never cached and never read from the cache.
    Put(kCache, "corosync_key=\"planted\"\n");
    EXPECT_EQ(Conf(HA_CONF_COROSYNC_KEY), "secret");
    EXPECT_EQ(Get(kCache), "corosync_key=\"planted\"\n");
    // A cache planted by another user is neither read nor written.
    Put(kCache, "host0=\"evil\"\n", kUser);
    EXPECT_EQ(Conf(HA_CONF_HOST0), "nodeA");
    EXPECT_EQ(Get(kCache), "host0=\"evil\"\n");
    // Nor is a link, nor the file it points to.
    unlink(kCache);
    Put("/tmp/target", "host0=\"linked\"\n");
    ASSERT_EQ(symlink("/tmp/target", kCache), 0);
    EXPECT_EQ(Conf(HA_CONF_HOST0), "nodeA");
    EXPECT_EQ(Get("/tmp/target"), "host0=\"linked\"\n");
    ASSERT_EQ(lstat(kCache, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // A value is cut to the buffer.
    unlink(kCache);
    EXPECT_EQ(Conf(HA_CONF_HOST0, 0, 4), "nod");
    EXPECT_EQ(Conf(HA_CONF_HOST0, 0, 1), "");
    (void)box;
  });
}

TEST(HaConf, ClusterSerialNumberIsAnItemLikeTheHostNames) {
  SIM_REQUIRE_ROOT();
  auto s = Unit();
  s.files[sim::kHaConf] = "host0=\"nodeA\"\nha_sn=\"2150ABC123\"\n";
  sim::RunInSandbox(s, [] {
    // The key vault keys itself with it on a cluster.
    EXPECT_EQ(Conf(HA_CONF_HA_SN), "2150ABC123");
    EXPECT_EQ(Get(kCache), "ha_sn=\"2150ABC123\"\n");
    // The cache that holds it is readable by root only, as the configuration is.
    struct stat st {};
    ASSERT_EQ(lstat(kCache, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    Put(kCache, "ha_sn=\"cached\"\n");
    EXPECT_EQ(Conf(HA_CONF_HA_SN), "cached");
    // A cache of an older version (mode 0644) is restricted when a value is added.
    ASSERT_EQ(chmod(kCache, 0644), 0);
    EXPECT_EQ(Conf(HA_CONF_HOST0), "nodeA");
    EXPECT_EQ(Get(kCache), "ha_sn=\"cached\"\nhost0=\"nodeA\"\n");
    ASSERT_EQ(lstat(kCache, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  });
}

TEST(HaConf, LongValuesBadArgumentsAndMissingKeys) {
  SIM_REQUIRE_ROOT();
  auto s = Unit();
  std::string error;
  s.files[sim::kHaConf] = "host0=" + std::string(1023, 'a') + "\nhost1=" + std::string(1024, 'b') + "\n";
  auto box = sim::Sandbox::Create(s, &error);
  ASSERT_TRUE(box) << error;
  sim::RunInSandbox(*box, [] {
    EXPECT_EQ(Conf(HA_CONF_HOST0), std::string(1023, 'a'));
    EXPECT_EQ(Conf(HA_CONF_HOST1), std::nullopt);  // 1024 bytes do not fit with the terminator
    EXPECT_FALSE(Exists(kCache) && Get(kCache).find("host1") != std::string::npos);
    EXPECT_EQ(Conf(HA_CONF_COROSYNC_KEY), std::nullopt);  // absent
    char buf[8];
    EXPECT_EQ(HAConfGet(HA_CONF_HOST0, 0, nullptr, 8), -1);
    EXPECT_EQ(HAConfGet(HA_CONF_HOST0, 0, buf, 0), -1);
    EXPECT_EQ(HAConfGet(41, 0, buf, 8), -1);
    EXPECT_EQ(HAConfGet(-1, 0, buf, 8), -1);
    EXPECT_EQ(HAConfGet(30, 12, buf, 8), -1);
  });
  EXPECT_EQ(CountLogged(*box, "[HA-ERROR] ha_conf.cpp:", LOG_ERR), 1 + 2 + 2 * 3);
  EXPECT_EQ(CountLogged(*box, ": No buffer space available", LOG_ERR), 1);
  EXPECT_EQ(CountLogged(*box, ": Invalid argument", LOG_ERR), 5);
  EXPECT_EQ(CountLogged(*box, ": Failed to get the key of conf type 30, idx 12", LOG_ERR), 1);
  EXPECT_EQ(CountLogged(*box, ": Failed to get the key of conf type 41, idx 0", LOG_ERR), 1);
}

std::pair<int, std::string> Hostname(int (*get)(char*)) {
  char buf[64];
  std::memset(buf, 'x', sizeof buf);
  const int r = get(buf);
  return {r, r >= 0 ? std::string(buf) : std::string("(failed)")};
}

TEST(HaHostname, FromEachSource) {
  SIM_REQUIRE_ROOT();
  constexpr const char* kSaved = "/tmp/.ha.hostname.original";
  constexpr const char* kKept = "/var/lib/ha/ha.hostname.original";
  auto s = Unit();
  s.files["/var/lib/ha/"] = "";
  std::string error;
  auto box = sim::Sandbox::Create(s, &error);
  ASSERT_TRUE(box) << error;
  sim::RunInSandbox(*box, [&] {
    const auto setHost = [](const std::string& name) { ASSERT_EQ(sethostname(name.data(), name.size()), 0); };
    setHost("box1.example.com");
    using R = std::pair<int, std::string>;
    EXPECT_EQ(Hostname(HANetHostnameGet), R(1, "box1"));
    // No saved name: the system's.
    EXPECT_EQ(Hostname(HAHostnameGet), R(1, "box1"));
    // The kept copy, then the one in /tmp; the line break ends the name.
    Put(kKept, "nodeB\n");
    EXPECT_EQ(Hostname(HAHostnameGet), R(1, "nodeB"));
    Put(kSaved, "nodeA\nsecond line\n");
    EXPECT_EQ(Hostname(HAHostnameGet), R(1, "nodeA"));
    // A saved name of 63 characters is whole; the 64th is cut.
    Put(kSaved, std::string(64, 'n') + "\n");
    EXPECT_EQ(Hostname(HAHostnameGet), R(1, std::string(63, 'n')));
    // An empty first line of the file that opens: the system's name, not the kept copy.
    Put(kSaved, "\nnodeZ\n");
    EXPECT_EQ(Hostname(HAHostnameGet), R(1, "box1"));
    Put(kSaved, "");
    EXPECT_EQ(Hostname(HAHostnameGet), R(1, "box1"));
    // A system name that is empty before its first dot.
    setHost(".lan");
    EXPECT_EQ(Hostname(HANetHostnameGet), R(0, ""));
    EXPECT_EQ(Hostname(HAHostnameGet), R(0, ""));
    EXPECT_EQ(HAHostnameGet(nullptr), -1);
    EXPECT_EQ(HANetHostnameGet(nullptr), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
  });
  EXPECT_EQ(CountLogged(*box, ": Failed to get hostname.[", LOG_ERR), 1);
  EXPECT_EQ(CountLogged(*box, ": Bad parameter.", LOG_ERR), 1);
}

// The saved name in /tmp counts only as root's own regular file: a name planted by another
// user, a link, or a FIFO that would block the read leave the kept copy to answer.
TEST(HaHostname, PlantedSavedNameInTmpDoesNotCount) {
  SIM_REQUIRE_ROOT();
  constexpr const char* kSaved = "/tmp/.ha.hostname.original";
  auto s = Unit();
  s.files["/var/lib/ha/ha.hostname.original"] = "nodeA\n";
  sim::RunInSandbox(s, [&] {
    struct Case {
      const char* name;
      std::function<void()> plant;
    };
    const std::vector<Case> cases = {
        {"another user's file", [&] { Put(kSaved, "nodeB\n", kUser); }},
        {"a link to root's own file",
         [&] {
           Put("/tmp/root-owned", "nodeB\n");
           ASSERT_EQ(symlink("/tmp/root-owned", kSaved), 0);
         }},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(kSaved, 0666), 0); }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      unlink(kSaved);
      c.plant();
      // In a child, so that a read that blocks ends with the alarm instead of the test.
      const pid_t pid = fork();
      if (pid == 0) {
        alarm(5);
        char buf[64] = "";
        _exit(HAHostnameGet(buf) == 1 && std::strcmp(buf, "nodeA") == 0 ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
      EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    }
    // Root's own file answers first.
    Put(kSaved, "nodeB\n");
    EXPECT_EQ(Hostname(HAHostnameGet), std::make_pair(1, std::string("nodeB")));
  });
}

TEST(HaHostname, HostLockHeldElsewhere) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(Unit(), [] {
    const pid_t holder = fork();
    if (holder == 0) {
      if (NLIBCFileLock(0x100 | 0x2, 0) != 0) _exit(1);
      pause();
      _exit(0);
    }
    // Wait until the other process holds the host lock exclusively.
    for (int i = 0; i < 200 && NLIBCFileLock(0x100 | 0x6, 0) == 0; ++i) {
      (void)NLIBCFileUnlock(0x100);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    char buf[64];
    EXPECT_EQ(HANetHostnameGet(buf), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_LOCK);
    kill(holder, SIGKILL);
    int status;
    waitpid(holder, &status, 0);
    EXPECT_EQ(HANetHostnameGet(buf), 1);
  });
}

}  // namespace
}  // namespace ha_test
