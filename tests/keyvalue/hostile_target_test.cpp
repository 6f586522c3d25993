// Files under /tmp that are not what they seem: a local user plants a FIFO, a directory, a
// socket or a symbolic link at a path that the root updater reads and rewrites. Each is refused
// at once and left as it is, and nothing of a file the link points at leaks; links that the
// kernel's protected-symlinks rule allows are still followed.
#include "sim/sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/strings/szlist.h"
#include "tests/keyvalue/kv_test_util.h"

namespace {

constexpr uid_t kNobody = 65534;
constexpr char kTarget[] = "/tmp/update.message";
constexpr char kSecret[] = "/etc/kv_secret";
const std::string kSecretText = "extramsg=\"root only\"\npassword=hunter2\n[section]\n";

sim::Scenario Appliance() {
  sim::Scenario s;
  s.volumes = {};
  s.install_updater = false;
  s.run_timeout_s = 60;  // a call that blocks fails the test instead of hanging it
  return s;
}

// Runs step as the unprivileged user nobody in a child process; true when it succeeded.
[[nodiscard]] bool AsNobody(const std::function<bool()>& step) {
  const kvtest::ChildResult r = kvtest::RunInChild(
      [] { return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0; },
      [&] { return std::pair<int, int>(step() ? 1 : 0, 0); });
  return r.ran && r.rc == 1;
}

[[nodiscard]] bool BindSocket(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

[[nodiscard]] std::vector<std::string> NamesInTmp() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/tmp")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Type bits, owner and link text of what is at path, to show it was left as it was.
[[nodiscard]] std::string Describe(const char* path) {
  struct stat st;
  if (::lstat(path, &st) != 0) return "(nothing)";
  std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
  char link[PATH_MAX];
  const ssize_t n = ::readlink(path, link, sizeof link);
  if (n > 0) d += " -> " + std::string(link, static_cast<size_t>(n));
  return d;
}

// Every reader and the writer of the family on path: each result with its recorded code.
struct Outcome {
  int rc;
  int code;
};
[[nodiscard]] std::vector<std::pair<std::string, Outcome>> CallEveryOperation(const char* path) {
  std::vector<std::pair<std::string, Outcome>> out;
  auto record = [&](const char* name, int rc) { out.push_back({name, {rc, NLIBCErrorGetCode()}}); };
  char buf[256] = "";
  NLIBCErrorSet(0, nullptr, 0);
  record("NLIBCFileGetKeyValue", NLIBCFileGetKeyValue(path, "extramsg", buf, sizeof buf, 0));
  EXPECT_STREQ(buf, "") << "leaked into the caller's buffer";
  oxn::SzHashOwner hash(NLIBCSzHashAlloc(0));
  NLIBCErrorSet(0, nullptr, 0);
  record("NLIBCFileGetKeys", NLIBCFileGetKeys(path, nullptr, hash.handle(), "="));
  EXPECT_EQ(hash->count, 0) << "leaked into the hash";
  oxn::SzListOwner sections(NLIBCSzListAlloc(0));
  NLIBCErrorSet(0, nullptr, 0);
  record("NLIBCFileEnumSection", NLIBCFileEnumSection(path, sections.handle()));
  oxn::SzListOwner lines(NLIBCSzListAlloc(0));
  NLIBCErrorSet(0, nullptr, 0);
  record("NLIBCFileReadLines", NLIBCFileReadLines(path, lines.handle()));
  EXPECT_EQ(sections->count + lines->count, 0) << "leaked into a list";
  NLIBCErrorSet(0, nullptr, 0);
  record("NLIBCFileSetKeyValue", NLIBCFileSetKeyValue(path, "extramsg", "Please upgrade", "%s=\"%s\"\n"));
  return out;
}

TEST(HostileTarget, PlantedFilesAreRefusedAndLeftAsTheyAre) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(Appliance(), [] {
    kvtest::WriteFile(kSecret, kSecretText);
    ASSERT_EQ(::chmod(kSecret, 0600), 0);
    struct Case {
      const char* what;
      std::function<bool()> plant;  // run as nobody
    };
    const Case cases[] = {
        {"fifo", [] { return ::mkfifo(kTarget, 0666) == 0; }},
        {"directory", [] { return ::mkdir(kTarget, 0777) == 0; }},
        {"socket", [] { return BindSocket(kTarget); }},
        {"link to a root-only file", [] { return ::symlink(kSecret, kTarget) == 0; }},
        {"link to a missing file", [] { return ::symlink("/etc/kv_created_by_root", kTarget) == 0; }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_TRUE(AsNobody(c.plant));
      const std::string before = Describe(kTarget);
      const std::vector<std::string> names = NamesInTmp();

      for (const auto& [name, outcome] : CallEveryOperation(kTarget)) {
        EXPECT_EQ(outcome.rc, -1) << name;
        EXPECT_EQ(outcome.code, NLIBC_ERR_OPEN) << name;
      }
      EXPECT_EQ(Describe(kTarget), before);
      EXPECT_EQ(NamesInTmp(), names) << "a temporary file was left behind";
      EXPECT_EQ(kvtest::ReadFile(kSecret), kSecretText);
      EXPECT_NE(::access("/etc/kv_created_by_root", F_OK), 0);
      ASSERT_TRUE(std::filesystem::remove(kTarget));
    }
  });
}

TEST(HostileTarget, LinksTheProtectedRuleAllowsAreFollowed) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(Appliance(), [] {
    ASSERT_EQ(::mkdir("/etc/kvdir", 0755), 0);  // not sticky: any link is followed
    ASSERT_EQ(::mkdir("/tmp/nobodys", 0777), 0);
    ASSERT_EQ(::chmod("/tmp/nobodys", 01777), 0);  // sticky and world-writable, owned by nobody
    ASSERT_EQ(::chown("/tmp/nobodys", kNobody, kNobody), 0);
    struct Case {
      const char* link;
      uid_t owner;
    };
    const Case cases[] = {
        {"/tmp/kv_link", 0},                  // the caller's own link in /tmp
        {"/etc/kvdir/link", kNobody},         // another user's link outside sticky directories
        {"/tmp/nobodys/link", kNobody},       // the directory owner's link
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.link);
      const char* target = "/etc/kv_target";
      kvtest::WriteFile(target, "a=1\n[s]\n");
      ASSERT_EQ(::chown(target, kNobody, kNobody), 0);
      ASSERT_EQ(::chmod(target, 0640), 0);
      ASSERT_EQ(::symlink(target, c.link), 0);
      ASSERT_EQ(::lchown(c.link, c.owner, c.owner), 0);

      char buf[16] = "";
      EXPECT_EQ(NLIBCFileGetKeyValue(c.link, "a", buf, sizeof buf, 0), 2);
      EXPECT_STREQ(buf, "1");
      oxn::SzListOwner sections(NLIBCSzListAlloc(0));
      EXPECT_EQ(NLIBCFileEnumSection(c.link, sections.handle()), 1);
      oxn::SzListOwner lines(NLIBCSzListAlloc(0));
      EXPECT_EQ(NLIBCFileReadLines(c.link, lines.handle()), 0);
      EXPECT_EQ(lines->count, 2);

      // The rewrite reads through the link and puts the new file at the link's path, with the
      // owner and mode of the file it read.
      EXPECT_EQ(NLIBCFileSetKeyValue(c.link, "b", "2", nullptr), 1);
      EXPECT_EQ(kvtest::ReadFile(c.link), "a=1\n[s]\nb=2\n");
      struct stat st;
      ASSERT_EQ(::lstat(c.link, &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, kNobody);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      ASSERT_EQ(::unlink(c.link), 0);
    }
  });
}

}  // namespace
