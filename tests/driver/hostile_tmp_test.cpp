// The driver against a local user (nobody) who plants files under /tmp or in the update
// directory before or during a run: the root updater must not hang, run the user's programs,
// obey the user's markers or write through the user's files, and the status it ends with must
// be the one the progress file shows.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/compat/compat_fixture.h"
#include "sim/ha_pair.h"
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

// Runs a shell snippet as nobody; true when it exited 0.
bool PlantAsNobody(sim::Sandbox& box, const std::string& script) {
  const sim::RunResult r = AsNobody(box, {"/bin/sh", "-c", script});
  EXPECT_EQ(r.status, 0) << script << ": " << r.err;
  return r.status == 0;
}

// Owner of the path (a link is not followed); -1 when nothing is there.
long OwnerOf(const sim::Sandbox& box, const std::string& path) {
  struct stat st;
  return ::lstat(box.HostPath(path).c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1;
}

// What the system's own directories hold: path -> type, owner, mode, size and change time.
// Compared before and after a run, it shows whether the run wrote anything there.
using Tree = std::map<std::string, std::tuple<int, unsigned, unsigned, long long, long long>>;
Tree Snapshot(const sim::Sandbox& box) {
  Tree tree;
  for (const char* top : {"/etc", "/etc.defaults", "/usr/nimb", "/var/packages"}) {
    const std::string host = box.HostPath(top);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(host, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      struct stat st;
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      tree[it->path().string().substr(host.size() - std::string(top).size())] =
          std::make_tuple(static_cast<int>(st.st_mode & S_IFMT), st.st_uid, st.st_mode & 07777,
                          static_cast<long long>(st.st_size),
                          static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec);
    }
  }
  return tree;
}

// The entries that differ between two snapshots, for the failure message.
std::string Changes(const Tree& before, const Tree& after) {
  std::string text;
  for (const auto& [path, entry] : after) {
    const auto it = before.find(path);
    if (it == before.end()) {
      text += "new " + path + "\n";
    } else if (it->second != entry) {
      text += "changed " + path + "\n";
    }
  }
  for (const auto& [path, entry] : before) {
    if (after.count(path) == 0) text += "gone " + path + "\n";
  }
  return text;
}

// The status of a full update and the last record of the progress file tell the same: "R:0"
// after a success, the negated status after a failure.
void ExpectProgressAgrees(const sim::Sandbox& box, int status) {
  struct stat st;
  ASSERT_EQ(::lstat(box.HostPath(kProgressPath).c_str(), &st), 0) << "no progress file";
  ASSERT_TRUE(S_ISREG(st.st_mode)) << "the progress file is not a regular file";
  const std::optional<std::string> progress = box.ReadFile(kProgressPath);
  ASSERT_TRUE(progress) << "no progress file";
  const size_t colon = progress->find(':');
  ASSERT_NE(colon, std::string::npos) << *progress;
  const int value = std::atoi(progress->c_str() + colon + 1);
  if (status == 0) {
    EXPECT_EQ(progress->front(), 'R') << *progress;
    EXPECT_EQ(value, 0) << *progress;
  } else {
    EXPECT_EQ(value, -status) << *progress;
  }
}

// A full update on an eMMC-boot model: a group update ("-g") works in "/tmp/upd@te".
sim::Scenario EmmcAppliance() {
  auto s = NormalAppliance();
  s.files["/etc.defaults/nimbinfo.conf"] =
      "unique=\"nimb_x86_64_ds1\"\nsupport_emmc_boot=\"yes\"\nsupport_dual_head=\"no\"\n";
  s.run_timeout_s = 90;
  return s;
}

// The user's own "updater_manutil" and "uboot_do_upd.sh": run as root they would leave a file
// in /etc.
const std::string kUserPrograms =
    "printf '#!/bin/sh\\ntouch /etc/pwned-manutil\\n' > updater_manutil && chmod 0755 updater_manutil && "
    "printf 'touch /etc/pwned-uboot\\n' > uboot_do_upd.sh && chmod 0755 uboot_do_upd.sh";

// Row: the update directory and the programs that the update runs from it.
TEST(HostileTmp, ProgramsInADirectoryOthersCanWriteAreNeverRun) {
  struct Case {
    const char* what;
    std::string plant;                   // run as nobody after the appliance is built
    std::vector<std::string> argv;       // the command, run from "/"
    std::string root_prepares;           // run as root before the plant
  };
  const std::string updater = kUpdateDir + "/updater";
  const Case cases[] = {
      {"eMMC group update started as 'updater -g': the user made /tmp/upd@te",
       "mkdir -m 0755 /tmp/upd@te && cd /tmp/upd@te && cp -r " + kUpdateDir + "/. . && " + kUserPrograms,
       {"/bin/bash", "-c", "exec -a updater " + updater + " -g", "updater"}, ""},
      {"the update directory is writable by others",
       "cd " + kUpdateDir + " && " + kUserPrograms,
       {updater}, "chmod 0777 " + kUpdateDir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    auto box = sim::Sandbox::Create(EmmcAppliance(), &error);
    ASSERT_TRUE(box) << error;
    if (!c.root_prepares.empty()) {
      ASSERT_EQ(box->Run({"/bin/sh", "-c", c.root_prepares}).status, 0);
    }
    ASSERT_TRUE(PlantAsNobody(*box, c.plant));
    const Tree before = Snapshot(*box);
    const sim::RunResult result = box->Run(c.argv);
    // The bootloader script that may not run fails the flash stage before the boot partition.
    EXPECT_EQ(result.status, 19) << result.err;
    EXPECT_FALSE(box->Exists("/etc/pwned-manutil"));
    EXPECT_FALSE(box->Exists("/etc/pwned-uboot"));
    EXPECT_EQ(Changes(before, Snapshot(*box)), "") << "the run changed the system's directories";
    ExpectProgressAgrees(*box, result.status);
    bool refused_manutil = false, refused_script = false;
    for (const auto& r : box->Syslog()) {
      refused_manutil |= r.text.find("refuse to run updater_manutil") != std::string::npos;
      refused_script |= r.text.find("refuse to run uboot_do_upd.sh") != std::string::npos;
    }
    EXPECT_TRUE(refused_manutil);
    EXPECT_TRUE(refused_script);
  }
}

// Row: markers under /tmp count only as root's own regular files. A user's marker neither lets
// the pre-check pass while disaster recovery runs nor forces a refusal, and neither avoids nor
// forces the dual-controller backup rule.
TEST(HostileTmp, MarkersOfOtherUsersDoNotCount) {
  struct PrecheckCase {
    const char* marker;
    bool dr_running;
    int status;  // root's own view
  };
  const PrecheckCase prechecks[] = {
      {"/tmp/.skip_dr_upgrade_check", true, 62},
      {"/tmp/.systemdr.not.running", true, 62},
      {"/tmp/.systemdr.running", false, 0},
  };
  for (const PrecheckCase& c : prechecks) {
    SCOPED_TRACE(c.marker);
    auto s = CleanAppliance();
    sim::SetDisasterRecovery(s, c.dr_running);
    const auto run = RunPrecheck(s, {"-l", "enu"}, [&](sim::Sandbox& box) {
      ASSERT_TRUE(PlantAsNobody(box, std::string("touch ") + c.marker));
    });
    ASSERT_TRUE(run.box);
    EXPECT_EQ(run.result.status, c.status);
    if (c.status == 62) {
      EXPECT_EQ(run.Reason(), Refused(Enu().at("block_new_oxn_dr_desc") + "<br>"));
    }
    EXPECT_NE(OwnerOf(*run.box, c.marker), 65534) << "the user's marker stayed";
  }

  struct DualHeadCase {
    const char* marker;
    const char* model;  // support_dual_head
    int status;         // the migration backup fails on this appliance
  };
  const DualHeadCase dualheads[] = {
      {"/tmp/.not.dualhead", "yes", 61},
      {"/tmp/.dualhead", "no", 0},
  };
  for (const DualHeadCase& c : dualheads) {
    SCOPED_TRACE(c.marker);
    auto s = NormalAppliance();
    s.files["/etc.defaults/nimbinfo.conf"] =
        std::string("unique=\"nimb_x86_64_ds1\"\nsupport_dual_head=\"") + c.model + "\"\n";
    s.run_timeout_s = 90;
    std::string error;
    auto box = sim::Sandbox::Create(s, &error);
    ASSERT_TRUE(box) << error;
    ASSERT_TRUE(PlantAsNobody(*box, std::string("touch ") + c.marker));
    const sim::RunResult result = box->RunUpdater({});
    EXPECT_EQ(result.status, c.status) << result.err;
    ExpectProgressAgrees(*box, result.status);
    EXPECT_NE(OwnerOf(*box, c.marker), 65534) << "the user's marker stayed";
  }
}

// Runs argv (from dir) inside the sandbox under ptrace, and each time one of its unlink or
// unlinkat calls on a path whose last component is `name` returns, runs plant before the program
// goes on: a race that a local user wins every time, made deterministic. Call inside
// RunInSandbox. Returns the exit status, or -1; *plants counts the plants.
int RunRacingUnlinks(const std::vector<std::string>& argv, const std::string& dir, const std::string& name,
                     const std::function<void()>& plant, int* plants) {
  *plants = 0;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char path_env[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    // LeakSanitizer (sanitizer builds) refuses to run in a traced program.
    char asan_env[] = "ASAN_OPTIONS=detect_leaks=0";
    char* env[] = {path_env, asan_env, nullptr};
    if (chdir(dir.c_str()) != 0 || ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(120);
    raise(SIGSTOP);
    execve(args[0], args.data(), env);
    _exit(121);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  bool pending = false;
  int signal = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, signal) != 0) return -1;
    signal = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      // The trap after exec is the tracer's; other signals go to the program.
      if (WSTOPSIG(status) != SIGTRAP) signal = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0) return -1;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      pending = false;
      std::uint64_t address = 0;
      if (info.entry.nr == SYS_unlink) address = info.entry.args[0];
      if (info.entry.nr == SYS_unlinkat) address = info.entry.args[1];
      if (address == 0) continue;
      char path[256] = {};
      iovec local{path, sizeof path - 1}, remote{reinterpret_cast<void*>(address), sizeof path - 1};
      if (process_vm_readv(pid, &local, 1, &remote, 1, 0) <= 0) continue;
      const std::string text(path);
      pending = text == name || (text.size() > name.size() && text.ends_with("/" + name));
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && pending) {
      pending = false;
      plant();
      ++*plants;
    }
  }
}

// Creates path as nobody with content (nothing when something is there already).
void CreateAsNobody(const std::string& path, const std::string& content) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
      _exit(1);
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (fd < 0) _exit(2);
    const bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    _exit(ok ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

// Row: a user creates "/tmp/customized_reason" right after every removal of it by "-p". The
// pre-check refuses (disaster recovery runs): the file must say so, and be root's.
TEST(HostileTmp, ReasonFileRecreatedByAUserAfterEachRemoval) {
  auto s = CleanAppliance();
  sim::SetDisasterRecovery(s, true);
  s.run_timeout_s = 60;  // a hung run fails the test here
  std::string error;
  auto box = sim::Sandbox::Create(s, &error);
  ASSERT_TRUE(box) << error;
  sim::RunInSandbox(*box, [] {
    int plants = 0;
    const int status = RunRacingUnlinks(
        {kUpdateDir + "/updater", "-p", "-l", "enu"}, kUpdateDir, "customized_reason",
        [] { CreateAsNobody(sim::kReasonFile, "can_continue=\"yes\"\nreason=\"\"\n"); }, &plants);
    EXPECT_EQ(status, 62);
    EXPECT_GE(plants, 1) << "the race was never run";
  });
  EXPECT_EQ(OwnerOf(*box, sim::kReasonFile), 0);
  EXPECT_EQ(sim::ReadReasonFile(*box), Refused(Enu().at("block_new_oxn_dr_desc") + "<br>"));
}

// A full update that fails in the copy stage with 26: "-x" and a system archive that xz cannot
// decompress.
sim::Scenario FailingWith26() {
  auto s = NormalAppliance();
  s.files[kUpdateDir + "/hda1.tgz"] = "not an xz stream";
  s.run_timeout_s = 120;
  return s;
}

// Row: the user's own regular file at the progress path. The run replaces it by root's own, so
// the user can no longer write "R:0" into what the user interface reads.
TEST(HostileTmp, UsersProgressFileIsReplacedByRootsOwn) {
  std::string error;
  auto box = sim::Sandbox::Create(FailingWith26(), &error);
  ASSERT_TRUE(box) << error;
  ASSERT_TRUE(PlantAsNobody(*box, std::string("printf 'R:0:      ' > ") + kProgressPath + " && chmod 0666 " +
                                      kProgressPath));
  const sim::RunResult result = box->RunUpdater({"-x"});
  EXPECT_EQ(result.status, 26) << result.err;
  // Afterwards (or with a descriptor kept from before) the user writes "completed".
  (void)AsNobody(*box, {"/bin/sh", "-c", std::string("printf 'R:0:      ' 1<> ") + kProgressPath});
  ExpectProgressAgrees(*box, result.status);
  EXPECT_EQ(OwnerOf(*box, kProgressPath), 0);
  EXPECT_EQ(box->ReadFile(kProgressPath), Record('C', -26));
}

// Row: a user holds a shared flock on root's progress file for the whole run. Records that find
// the lock are tried for a second and then dropped, but the last record of the run lands.
TEST(HostileTmp, LockHeldByAUserDoesNotHideTheEnd) {
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "failing run" : "successful run");
    sim::Scenario s = fails ? FailingWith26() : NormalAppliance();
    s.run_timeout_s = 120;
    s.files[kProgressPath] = "R:0:      ";  // root's file from an earlier run
    std::string error;
    auto box = sim::Sandbox::Create(s, &error);
    ASSERT_TRUE(box) << error;
    // The holder takes the lock, says so, and waits for a writer of its FIFO that never comes.
    ASSERT_TRUE(PlantAsNobody(*box, "mkfifo /tmp/hold && (flock -s " + std::string(kProgressPath) +
                                        " sh -c 'touch /tmp/held; read x < /tmp/hold' >/dev/null 2>&1 &)"));
    ASSERT_TRUE(sim::WaitForFile(*box, "/tmp/held"));
    const sim::RunResult result = box->RunUpdater(fails ? std::vector<std::string>{"-x"} : std::vector<std::string>{});
    EXPECT_EQ(result.status, fails ? 26 : 0) << result.err;
    ExpectProgressAgrees(*box, result.status);
    // The holder still has its lock: the records could not have been written under it.
    EXPECT_NE(box->Run({"/usr/bin/flock", "-n", "-x", kProgressPath, "true"}).status, 0);
  }
}

// Row: a directory of the user's (with a file in it) at the fixed name of the checksum tool's
// reference output. It is removed and the verification works; nothing else is touched.
TEST(HostileTmp, DirectoryAtTheChecksumScratchNameDoesNotFailTheVerification) {
  auto s = NormalAppliance();
  s.run_timeout_s = 90;
  s.files["/etc/victim"] = "precious\n";
  std::string error;
  auto box = sim::Sandbox::Create(s, &error);
  ASSERT_TRUE(box) << error;
  ASSERT_TRUE(PlantAsNobody(*box, "mkdir -p /tmp/cksum.tmp/sub && touch /tmp/cksum.tmp/sub/file && "
                                  "ln -s /etc/victim /tmp/cksum.tmp/sub/link"));
  const Tree before = Snapshot(*box);
  const sim::RunResult result = box->RunUpdater({});
  EXPECT_EQ(result.status, 0) << result.err;
  ExpectProgressAgrees(*box, result.status);
  EXPECT_EQ(box->ReadDiskFile("/dev/nimbboot2", "zImage"), "new kernel image");
  EXPECT_EQ(Changes(before, Snapshot(*box)), "");
  EXPECT_EQ(box->ReadFile("/etc/victim"), "precious\n");
  EXPECT_EQ(OwnerOf(*box, "/tmp/cksum.tmp"), 0);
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
    // The FIFO at the progress path is replaced by root's own file; the one at the message path
    // is refused and left alone.
    EXPECT_FALSE(IsFifo(*box, kProgressPath));
    EXPECT_EQ(OwnerOf(*box, kProgressPath), 0);
    ExpectProgressAgrees(*box, result.status);
    EXPECT_TRUE(IsFifo(*box, kMessagePath));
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
