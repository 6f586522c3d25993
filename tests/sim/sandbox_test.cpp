// The appliance sandbox: scenario content inside, isolation from the host, running programs,
// syslog capture, stub programs and RunInSandbox's relay of test results.
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sim/sandbox.h"
#include "tests/sim/helpers.h"

namespace {

using sim::Scenario;
using sim_test::Make;

// Reads a file as the test process sees it on the host; a file that cannot be opened reads as "".
std::string HostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs once with and once without /initrd. Each run checks scenario files, kernel entries, a shell
// script from the scenario and writes that must stay inside.
TEST(SandboxScenario, FilesKernelAndInitrdVisibleInsideHostUntouched) {
  SIM_REQUIRE_ROOT();
  for (const bool initrd : {true, false}) {
    SCOPED_TRACE(initrd ? "with /initrd" : "network install");
    Scenario sc;
    sc.initrd = initrd;
    // A path ending in "/" with empty content becomes a directory, which "test -d" then confirms.
    sc.files = {{"/etc.defaults/VERSION", "buildnumber=\"42218\"\n"},
                {"/usr/nimb/etc/run.sh", "#!/bin/sh\necho ran \"$@\"\n"},
                {"/var/packages/empty/", ""}};
    // Each kernel entry becomes a file under /proc/sys/kernel inside, and the ls below shows
    // nothing else there.
    sc.kernel = {{"nimb_hw_version", "NS1000"}, {"nimb_install_flag", "0"}};
    auto sb = Make(sc);
    ASSERT_NE(sb, nullptr);
    // Host contents are taken before the run so that the writes inside can be shown not to reach
    // them.
    const std::string host_debian = HostFile("/etc/debian_version");
    const std::string host_kernel_hostname = HostFile("/proc/sys/kernel/hostname");

    const auto r = sb->Run({"/bin/sh", "-c",
                            "cat /etc.defaults/VERSION; ls /proc/sys/kernel; cat /proc/sys/kernel/nimb_hw_version; "
                            "echo; test -d /initrd && echo initrd; test -d /var/packages/empty && echo dir; "
                            "/usr/nimb/etc/run.sh a b; echo inside > /etc/debian_version; "
                            "echo 1 > /proc/sys/kernel/nimb_install_flag; echo new > /etc/oxn-sim-probe; "
                            "echo 1 > /proc/sys/vm/drop_caches 2>/dev/null || echo sysctl-ro; "
                            "echo $$; hostname"});
    EXPECT_EQ(r.status, 0) << r.err;
    // cat of nimb_hw_version prints "NS1000" without a newline; the shell's following echo adds
    // it.
    std::string expected = "buildnumber=\"42218\"\nnimb_hw_version\nnimb_install_flag\nNS1000\n";
    if (initrd) expected += "initrd\n";
    // "sysctl-ro" shows that the rest of /proc/sys stays unwritable inside while the kernel
    // entries can be written.
    expected += "dir\nran a b\nsysctl-ro\n";
    // Only the prefix is compared, because the pid from $$ and the hostname follow it.
    EXPECT_EQ(r.out.substr(0, expected.size()), expected);
    // The hostname is looked for on a line of its own anywhere in the output, since the pid before
    // it varies.
    EXPECT_NE(r.out.find("\noxn-sim\n"), std::string::npos) << r.out;  // own UTS namespace
    EXPECT_EQ(sb->Exists("/initrd"), initrd);

    // The writes are visible inside, not on the host.
    EXPECT_EQ(sb->ReadFile("/etc/debian_version"), "inside\n");
    EXPECT_EQ(sb->ReadFile("/proc/sys/kernel/nimb_install_flag"), "1\n");
    EXPECT_EQ(sb->ReadFile("/etc/oxn-sim-probe"), "new\n");
    EXPECT_EQ(HostFile("/etc/debian_version"), host_debian);
    EXPECT_EQ(HostFile("/proc/sys/kernel/hostname"), host_kernel_hostname);
    // The probe file exists only inside; on the host access must fail.
    EXPECT_NE(access("/etc/oxn-sim-probe", F_OK), 0);
  }
}

// Checks that the host-side accessors resolve an absolute symbolic link against the appliance's
// root and not the host's.
TEST(SandboxScenario, HostFileAccessorsStayInsideTheAppliance) {
  SIM_REQUIRE_ROOT();
  auto sb = Make(Scenario{});
  ASSERT_NE(sb, nullptr);
  // An absolute symbolic link inside resolves inside, also for the host-side accessors.
  ASSERT_EQ(sb->Run({"/bin/sh", "-c", "mkdir -p /data && echo appliance > /data/f && ln -s /data /tmp/link"}).status, 0);
  EXPECT_EQ(sb->ReadFile("/tmp/link/f"), "appliance\n");
  // The given mode is applied, as the stat call inside confirms with "600".
  EXPECT_TRUE(sb->WriteFile("/tmp/link/g", "via link", 0600));
  EXPECT_EQ(sb->ReadFile("/data/g"), "via link");
  EXPECT_EQ(sb->Run({"/usr/bin/stat", "-c", "%a", "/data/g"}).out, "600\n");
  EXPECT_FALSE(sb->ReadFile("/no/such/file").has_value());
  // Remove deletes a non-empty directory; a second Remove of the same path gives false because
  // nothing is left.
  EXPECT_TRUE(sb->Remove("/data"));
  EXPECT_FALSE(sb->Exists("/data/f"));
  EXPECT_FALSE(sb->Remove("/data"));
  // A path the scenario does not supply reads the same through HostPath as on the host itself.
  EXPECT_EQ(HostFile(sb->HostPath("/etc/debian_version")), HostFile("/etc/debian_version"));
}

TEST(SandboxRun, StatusStreamsCwdAndEnvironment) {
  SIM_REQUIRE_ROOT();
  auto sb = Make(Scenario{});
  ASSERT_NE(sb, nullptr);
  // This variable exists only in the test process; the case that prints it expects "unset",
  // showing Run does not pass the host environment through.
  setenv("OXN_SIM_HOST_ONLY", "leak", 1);
  struct Case {
    std::vector<std::string> argv;
    std::string cwd;
    std::vector<std::string> env;
    int status;
    std::string out, err;
  } cases[] = {
      {{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, "/", {}, 3, "out\n", "err\n"},
      {{"/bin/sh", "-c", "kill -TERM $$"}, "/", {}, 128 + SIGTERM, "", ""},
      {{"/bin/sh", "-c", "pwd"}, "/volume1/upd@te", {}, 0, "/volume1/upd@te\n", ""},
      {{"/bin/sh", "-c", "echo \"${OXN_SIM_HOST_ONLY-unset} $PATH $EXTRA\""},
       "/", {"EXTRA=x", "PATH=/bin"}, 0, "unset /bin x\n", ""},
      {{"sh", "-c", "cat"}, "/", {}, 0, "", ""},  // PATH lookup; stdin is /dev/null
      {{"/no/such/program"}, "/", {}, 127, "", "oxn-sim: cannot execute /no/such/program: No such file or directory\n"},
      {{"/bin/true"}, "/no/such/dir", {}, 127, "", "oxn-sim: cannot enter /no/such/dir: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    const auto r = sb->Run(c.argv, c.cwd, c.env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // The variable is removed again so later tests in the same process do not see it.
  unsetenv("OXN_SIM_HOST_ONLY");
}

TEST(SandboxRun, LargeOutputOnBothStreamsDoesNotDeadlock) {
  SIM_REQUIRE_ROOT();
  auto sb = Make(Scenario{});
  ASSERT_NE(sb, nullptr);
  // 1,000,000 bytes to stderr and then 700,000 to stdout exceed any pipe buffer. Run must drain
  // both streams together, or the program blocks on a full stderr pipe while stdout is being read.
  const auto r = sb->Run({"/bin/sh", "-c", "head -c 1000000 /dev/zero >&2; head -c 700000 /dev/zero"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), 700000u);
  EXPECT_EQ(r.err.size(), 1000000u);
}

TEST(SandboxRun, TimeoutKillsTheProgramAndItsChildren) {
  SIM_REQUIRE_ROOT();
  Scenario sc;
  sc.run_timeout_s = 1;
  // Scale 1.0 keeps the 300 s sleep at full length, so only the 1 s timeout can end the run.
  sc.sleep_scale = 1.0;
  auto sb = Make(sc);
  ASSERT_NE(sb, nullptr);
  const auto start = std::chrono::steady_clock::now();
  const auto r = sb->Run({"/bin/sh", "-c", "sleep 300 & echo $! > /tmp/child; wait"});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The program is killed with SIGKILL, so the status is 128 + 9 = 137.
  EXPECT_EQ(r.status, 128 + SIGKILL);
  EXPECT_NE(r.err.find("killed after 1 s"), std::string::npos) << r.err;
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  auto child = sb->ReadFile("/tmp/child");
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->ends_with('\n'));
  // The pid was written by echo with a trailing newline, which is stripped before it goes into a
  // command.
  child->pop_back();
  // The background child was in the same process group: gone too.
  // (Allow init a moment to reap it.)
  const auto check = sb->Run({"/bin/sh", "-c",
                              "for i in $(seq 100); do kill -0 " + *child +
                                  " 2>/dev/null || { echo gone; exit; }; sleep 0.05; done; echo alive"});
  EXPECT_EQ(check.out, "gone\n");
}

TEST(SandboxSyslog, RecordsArriveInOrderWithPriorityAndFacility) {
  SIM_REQUIRE_ROOT();
  auto sb = Make(Scenario{});
  ASSERT_NE(sb, nullptr);
  // glibc's syslog from a body inside the sandbox, a burst larger than the socket queue, and a
  // record sent just before the process exits.
  sim::RunInSandbox(*sb, [] {
    // Without openlog the record gets glibc's default facility, user.
    syslog(LOG_ERR, "%s:%d first", "file.cpp", 12);
    syslog(LOG_WARNING | LOG_DAEMON, "second: with: colons");
    // openlog's facility applies to the burst that follows, which the checks expect as local0.
    openlog("custom-ident", LOG_PID, LOG_LOCAL0);
    for (int i = 0; i < 300; ++i) syslog(LOG_INFO, "burst %d", i);
    // After closelog the last record gives its priority only, and only that priority is checked.
    closelog();
    syslog(LOG_CRIT, "last words\n");
  });
  // A record from a separate program run later is captured too and comes after the body's records.
  const auto r = sb->Run({"/usr/bin/logger", "-p", "user.notice", "from logger"});
  ASSERT_EQ(r.status, 0) << r.err;

  const auto records = sb->Syslog();
  // 2 single records, 300 in the burst, the last words and logger's record: 2 + 300 + 1 + 1 = 304.
  ASSERT_EQ(records.size(), 304u);
  EXPECT_EQ(records[0].priority, LOG_ERR);
  EXPECT_EQ(records[0].facility, LOG_USER);
  EXPECT_EQ(records[0].text, "file.cpp:12 first");
  EXPECT_EQ(records[1].priority, LOG_WARNING);
  EXPECT_EQ(records[1].facility, LOG_DAEMON);
  EXPECT_EQ(records[1].text, "second: with: colons");
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(records[2 + i].text, "burst " + std::to_string(i));
    EXPECT_EQ(records[2 + i].facility, LOG_LOCAL0);
  }
  EXPECT_EQ(records[302].priority, LOG_CRIT);
  // The trailing newline in the message text is kept in the captured record.
  EXPECT_EQ(records[302].text, "last words\n");
  EXPECT_EQ(records[303].priority, LOG_NOTICE);
  EXPECT_EQ(records[303].text, "from logger");
}

TEST(SandboxStubs, CallsRecordedAndNthAnswersHonoured) {
  SIM_REQUIRE_ROOT();
  Scenario sc;
  sim::Stub ncq;
  ncq.path = "/usr/nimb/etc/rc.d/J30DisableNCQ.sh";
  ncq.answer = {0, "default out\n", ""};
  // nth answers by call number from 1: the second call exits 7 with its own stderr, while the
  // first and third get the default answer.
  ncq.nth[2] = {7, "", "second fails\n"};
  sim::Stub mount;
  mount.path = "/bin/mount";  // /bin is a link to usr/bin on the host
  mount.answer = {32, "", "mount: busy\n"};
  // The stub also runs this shell command, which records $0 and the arguments inside the
  // appliance.
  mount.shell = "echo \"$0|$*\" > /tmp/mount-args";
  sc.stubs = {ncq, mount};
  auto sb = Make(sc);
  ASSERT_NE(sb, nullptr);

  struct Step {
    std::vector<std::string> argv;
    std::string cwd;
    int status;
    std::string out, err;
  } steps[] = {
      {{ncq.path}, "/", 0, "default out\n", ""},
      {{ncq.path, "x"}, "/tmp", 7, "", "second fails\n"},
      {{ncq.path}, "/", 0, "default out\n", ""},
      {{"/bin/sh", "-c", "mount -o ro /dev/md0 '/tmp/a b'"}, "/volume1", 32, "", "mount: busy\n"},
  };
  for (const Step& s : steps) {
    const auto r = sb->Run(s.argv, s.cwd);
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.err, s.err);
  }
  const auto calls = sb->Calls();
  // Three calls to the NCQ stub and one to mount, in call order; calls[1] is the second NCQ call,
  // made with "x" from /tmp.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].program, ncq.path);
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{ncq.path, "x"}));
  EXPECT_EQ(calls[1].cwd, "/tmp");
  EXPECT_EQ(sb->Calls(ncq.path).size(), 3u);
  const auto mounts = sb->Calls("/bin/mount");
  ASSERT_EQ(mounts.size(), 1u);
  // argv[0] stays "mount" as the shell invoked it through PATH, while Calls matches the stub by
  // its path /bin/mount.
  EXPECT_EQ(mounts[0].argv, (std::vector<std::string>{"mount", "-o", "ro", "/dev/md0", "/tmp/a b"}));
  EXPECT_EQ(mounts[0].cwd, "/volume1");
  // "$*" joins the arguments with spaces, so "/tmp/a b" loses its quoting in this file though argv
  // above keeps it as one argument.
  EXPECT_EQ(sb->ReadFile("/tmp/mount-args"), "mount|-o ro /dev/md0 /tmp/a b\n");
  // The host's own /bin/mount is still its usual executable and differs from the stub seen inside.
  EXPECT_EQ(HostFile("/bin/mount").substr(0, 4), "\177ELF");  // the host's own mount is untouched
  EXPECT_NE(HostFile("/bin/mount"), *sb->ReadFile("/bin/mount"));
}

TEST(RunInSandbox, BodySeesTheApplianceAndTheSandboxHandle) {
  SIM_REQUIRE_ROOT();
  Scenario sc;
  sc.files = {{"/etc.defaults/nimbinfo.conf", "unique=\"x\"\n"}};
  sc.kernel = {{"nimb_serial", "S1"}};
  std::string outside_hostname;
  // This overload builds the sandbox from the scenario and hands the body its handle.
  sim::RunInSandbox(sc, [](sim::Sandbox& sb) {
    std::ifstream conf("/etc.defaults/nimbinfo.conf");
    std::string line;
    std::getline(conf, line);
    EXPECT_EQ(line, "unique=\"x\"");
    std::ifstream serial("/proc/sys/kernel/nimb_serial");
    std::getline(serial, line);
    EXPECT_EQ(line, "S1");
    // The scenario sets no initrd flag, yet /initrd is expected.
    EXPECT_EQ(access("/initrd", F_OK), 0);
    // The process runs inside the PID namespace: /proc/self works and init is PID 1.
    char self[32] = {};
    EXPECT_GT(readlink("/proc/self", self, sizeof self - 1), 0);
    std::ifstream init_comm("/proc/1/comm");
    EXPECT_TRUE(init_comm.good());
    // The handle works inside too.
    EXPECT_TRUE(sb.WriteFile("/tmp/from-child", "x"));
    EXPECT_EQ(sb.ReadFile("/tmp/from-child"), "x");
    EXPECT_EQ(sb.Run({"/bin/cat", "/tmp/from-child"}).out, "x");
  });
}

TEST(RunInSandbox, FailuresOfTheChildAreReportedToTheCallingTest) {
  SIM_REQUIRE_ROOT();
  auto sb = Make(Scenario{});
  ASSERT_NE(sb, nullptr);
  // __LINE__ + 6 names the EXPECT_EQ inside the body; the relayed failure must carry that line and
  // this file.
  const int expect_line = __LINE__ + 6;
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    sim::RunInSandbox(*sb, [] {
      EXPECT_EQ(1, 2) << "marker-nonfatal";
      // The fatal assertion ends the body, so the ADD_FAILURE after it must not show up among the
      // results.
      ASSERT_TRUE(false) << "marker-fatal";
      ADD_FAILURE() << "not reached";
    });
    // A body that aborts is relayed as a failure mentioning signal 6, the number of SIGABRT.
    sim::RunInSandbox(*sb, [] { std::abort(); });
    // A body that only succeeds adds no result, so exactly three are expected: two from the first
    // body and one from the abort.
    sim::RunInSandbox(*sb, [] { SUCCEED(); });
  }
  ASSERT_EQ(results.size(), 3);
  const auto& nonfatal = results.GetTestPartResult(0);
  EXPECT_TRUE(nonfatal.nonfatally_failed());
  EXPECT_NE(std::string(nonfatal.message()).find("marker-nonfatal"), std::string::npos);
  EXPECT_STREQ(nonfatal.file_name(), __FILE__);
  EXPECT_EQ(nonfatal.line_number(), expect_line);
  const auto& fatal = results.GetTestPartResult(1);
  EXPECT_TRUE(fatal.fatally_failed());
  EXPECT_NE(std::string(fatal.message()).find("marker-fatal"), std::string::npos);
  const auto& crash = results.GetTestPartResult(2);
  EXPECT_TRUE(crash.failed());
  EXPECT_NE(std::string(crash.message()).find("signal 6"), std::string::npos) << crash.message();
}

TEST(RunInSandbox, HangingBodyTimesOut) {
  SIM_REQUIRE_ROOT();
  Scenario sc;
  sc.run_timeout_s = 1;
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    // The body never returns, so RunInSandbox must stop it at the 1 s timeout and report "did not
    // finish".
    sim::RunInSandbox(sc, [] { pause(); });
  }
  ASSERT_EQ(results.size(), 1);
  EXPECT_TRUE(results.GetTestPartResult(0).failed());
  EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find("did not finish"), std::string::npos);
}

TEST(SandboxCreate, BadScenariosAreRefusedWithAClearError) {
  SIM_REQUIRE_ROOT();
  struct Case {
    const char* what;
    Scenario sc;
    const char* error_part;
  };
  // Each scenario breaks one rule: a relative file path, a filesystem other than ext2 or ext4, a
  // kernel name containing "../", and a stub placed over a path under /proc.
  Scenario relative_file;
  relative_file.files = {{"etc/x", ""}};
  Scenario bad_disk;
  bad_disk.disks = {{"/dev/sda1", "xfs"}};
  Scenario bad_kernel;
  bad_kernel.kernel = {{"../x", ""}};
  Scenario stub_over_dir;
  stub_over_dir.stubs = {{"/proc/self"}};
  const Case cases[] = {{"relative file", relative_file, "not absolute"},
                        {"disk type", bad_disk, "ext2 or ext4"},
                        {"kernel name", bad_kernel, "bad kernel file name"},
                        {"stub on /proc", stub_over_dir, "sandbox setup failed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    // Every refusal gives null and leaves text in error containing the expected phrase.
    EXPECT_EQ(sim::Sandbox::Create(c.sc, &error), nullptr);
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
}

}  // namespace
