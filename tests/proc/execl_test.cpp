// Tests of NLIBCProcExecl, NLIBCProcExeclQuiet and the fork options with real child processes.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "lib/core/error/error.h"
#include "lib/core/proc/proc.h"
#include "tests/proc/proc_test_util.h"

namespace {

using proc_test::ParseReport;
using proc_test::ReadFile;
using proc_test::RunInChild;
using proc_test::ScratchDir;

class ExeclTest : public ::testing::Test {
 protected:
  // An ASSERT in SetUp stops the test before its body runs when the scratch directory could not be
  // made.
  void SetUp() override { ASSERT_TRUE(dir_.Valid()); }
  ScratchDir dir_;
};

struct ExitCase {
  const char* script;
  int expected;
};

TEST_F(ExeclTest, ReturnsTheProgramsExitStatus) {
  for (const ExitCase& c : {ExitCase{"exit 0", 0}, ExitCase{"exit 1", 1}, ExitCase{"exit 42", 42},
                            ExitCase{"exit 255", 255}, ExitCase{"false", 1}}) {
    // The second argument is the option flags; 0 waits for the program and returns its exit
    // status, which is checked here across the whole 0 to 255 range.
    EXPECT_EQ(NLIBCProcExecl("/bin/sh", 0, "-c", c.script), c.expected) << c.script;
  }
  // Every run must have been reaped, so no zombie children are left behind.
  EXPECT_TRUE(proc_test::NoChildrenLeft());
}

TEST_F(ExeclTest, MissingProgramExitsWith255NotMinusOne) {
  // Clearing the error code first ensures the zero checked below was not set by an earlier test.
  NLIBCErrorSet(0, nullptr, 0);
  // A program that cannot be executed returns 255, like a child exiting with that status, and
  // records no error code.
  EXPECT_EQ(NLIBCProcExecl((dir_ / "no-such-program").c_str(), 0, "arg"), 255);
  EXPECT_EQ(NLIBCErrorGetCode(), 0);
  EXPECT_EQ(NLIBCProcExeclQuiet((dir_ / "no-such-program").c_str(), nullptr), 255);
}

TEST_F(ExeclTest, ProgramEndedBySignalFailsWith0x2A00) {
  NLIBCErrorSet(0, nullptr, 0);
  // Only a program ended by a signal returns -1, and it records NLIBC_ERR_EXEC.
  EXPECT_EQ(NLIBCProcExecl("/bin/sh", 0, "-c", "kill -KILL $$"), -1);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_EXEC);
  EXPECT_TRUE(proc_test::NoChildrenLeft());
}

TEST_F(ExeclTest, ArgumentListEndsAtFirstNull) {
  const std::string out = dir_ / "args";
  const char* script = "printf '%s|' \"$0\" \"$#\" \"$@\" > \"$OUT\"";
  setenv("OUT", out.c_str(), 1);
  // sh takes "zero" as $0 and the next two as $1 and $2; the null ends the list, so "ignored" is
  // never passed and the file reads "zero|2|a b||".
  EXPECT_EQ(NLIBCProcExecl("/bin/sh", 0, "-c", script, "zero", "a b", "", nullptr, "ignored"), 0);
  EXPECT_EQ(ReadFile(out), "zero|2|a b||");
  unsetenv("OUT");

  // The quiet form: the list ends at the first null slot even if later slots are set.
  const std::string quiet_out = dir_ / "quiet_args";
  const std::string quiet_script = "printf '%s|' \"$#\" \"$@\" > " + quiet_out;
  // The quiet form takes no flags argument. With nothing after the script, $# is 0 and "$@" is
  // empty, so printf writes just "0|".
  EXPECT_EQ(NLIBCProcExeclQuiet("/bin/sh", "-c", quiet_script.c_str(), nullptr, "ignored"), 0);
  EXPECT_EQ(ReadFile(quiet_out), "0|");
}

// Both ways of having children reaped automatically: SA_NOCLDWAIT and an ignored SIGCHLD.
TEST_F(ExeclTest, AutoReapedChildStillReportsStatusAndSettingIsRestored) {
  // The caller's SIGCHLD setting is saved and put back at the end, so later tests run with the
  // default.
  struct sigaction original = {};
  ASSERT_EQ(sigaction(SIGCHLD, nullptr, &original), 0);
  struct Setting {
    const char* name;
    void (*handler)(int);
    int flags;
  };
  for (const Setting& s : {Setting{"SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT},
                           Setting{"SIG_IGN", SIG_IGN, 0},
                           Setting{"SIG_IGN+SA_NOCLDWAIT", SIG_IGN, SA_NOCLDWAIT}}) {
    struct sigaction reaping = {};
    reaping.sa_handler = s.handler;
    reaping.sa_flags = s.flags;
    ASSERT_EQ(sigaction(SIGCHLD, &reaping, nullptr), 0);

    // Even when the kernel reaps children itself, the exit status must still come back.
    EXPECT_EQ(NLIBCProcExecl("/bin/sh", 0, "-c", "exit 7"), 7) << s.name;

    struct sigaction after = {};
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &after), 0);
    // After the call, the caller's handler and its SA_NOCLDWAIT flag must be exactly as they were
    // set.
    EXPECT_EQ(after.sa_handler, s.handler) << s.name;
    EXPECT_EQ(after.sa_flags & SA_NOCLDWAIT, s.flags & SA_NOCLDWAIT) << s.name;
  }
  ASSERT_EQ(sigaction(SIGCHLD, &original, nullptr), 0);
}

TEST_F(ExeclTest, DetachedProgramReturnsAtOnceAndIsNoChildOfOurs) {
  const std::string out = dir_ / "detached";
  // Writing to a temporary file and then renaming it means the poll below never reads a
  // half-written PPID.
  const std::string script = "sleep 0.3; echo \"$PPID\" > " + out + ".tmp; mv " + out + ".tmp " + out;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(NLIBCProcExecl("/bin/sh", NLIBC_PROC_FORK_DETACH, "-c", script.c_str()), 0);
  // The script sleeps 0.3 s before writing, so returning within 250 ms shows the call did not wait
  // for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_TRUE(proc_test::NoChildrenLeft());

  std::string parent;
  // Polls for up to 100 × 50 ms, that is 5 s, for the detached program's output.
  for (int i = 0; i < 100 && (parent = ReadFile(out)).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(parent.empty()) << "the detached program did not run";
  // The detached program's parent is not this process, so it was never our child.
  EXPECT_NE(std::atoi(parent.c_str()), getpid());
}

TEST_F(ExeclTest, RunsAsTheExecutablesOwner) {
  // The program, the directory and the output must be usable by "nobody".
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
  const std::string program = dir_ / "whoami.sh";
  const std::string out = dir_ / "whoami";
  ASSERT_TRUE(proc_test::WriteFile(program, "#!/bin/sh\necho \"$(id -u):$(id -g)\" > \"$1\"\n", 0755));
  ASSERT_TRUE(proc_test::WriteFile(out, "", 0666));
  // The program now belongs to nobody; the test itself runs as root, so without the option the
  // program runs as root.
  ASSERT_EQ(chown(program.c_str(), 65534, 65534), 0);

  EXPECT_EQ(NLIBCProcExecl(program.c_str(), NLIBC_PROC_EXEC_AS_OWNER, out.c_str()), 0);
  EXPECT_EQ(ReadFile(out), "65534:65534\n");
  EXPECT_EQ(NLIBCProcExecl(program.c_str(), 0, out.c_str()), 0);
  EXPECT_EQ(ReadFile(out), "0:0\n");
}

// The quiet form from a caller with a raised nice value, an extra environment variable and
// another working directory: the child sees none of it.
TEST_F(ExeclTest, QuietChildGetsDevNullNewSessionClearedEnvironmentAndRoot) {
  const std::string out = dir_ / "report";
  // The standard streams are read before the report's own redirection replaces fd 1.
  const char* script =
      "fd0=$(readlink /proc/$$/fd/0); fd1=$(readlink /proc/$$/fd/1); fd2=$(readlink /proc/$$/fd/2);"
      "{ echo \"pid=$$\";"
      "  echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\";"
      "  echo \"nice=$(cut -d' ' -f19 /proc/$$/stat)\";"
      "  echo \"cwd=$(pwd)\";"
      "  echo \"path=$PATH\";"
      "  echo \"probe=${OXN_PROBE-unset}\";"
      "  echo \"vars=$(env | cut -d= -f1 | sort | tr '\\n' ' ')\";"
      "  echo \"fd0=$fd0\"; echo \"fd1=$fd1\"; echo \"fd2=$fd2\";"
      "} > \"$1\"";
  const char* path_value = getenv("PATH");
  ASSERT_NE(path_value, nullptr);

  // The priority, environment and directory changes are made in a forked child, so the test
  // process keeps its own.
  const int status = RunInChild([&] {
    // Raises the caller's nice value to 5, which the quiet child must not inherit.
    if (setpriority(PRIO_PROCESS, 0, 5) != 0 || setenv("OXN_PROBE", "1", 1) != 0 ||
        chdir(dir_.Path().c_str()) != 0) {
      return 100;
    }
    return NLIBCProcExeclQuiet("/bin/sh", "-c", script, "probe", out.c_str());
  });
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  auto report = ParseReport(ReadFile(out));
  // A process whose session id equals its pid leads its own session, so the child was started in a
  // new one.
  EXPECT_EQ(report["sid"], report["pid"]) << "not a session leader";
  EXPECT_EQ(report["nice"], "0");
  EXPECT_EQ(report["cwd"], "/");
  // PATH is the one variable that stays with the caller's value, while the probe variable is gone
  // from the environment.
  EXPECT_EQ(report["path"], path_value);
  EXPECT_EQ(report["probe"], "unset");
  EXPECT_EQ(report["vars"].find("OXN_PROBE"), std::string::npos) << report["vars"];
  for (const char* fd : {"fd0", "fd1", "fd2"}) {
    EXPECT_EQ(report[fd], "/dev/null") << fd;
  }
}

}  // namespace
