// Tests of the pid-file helpers and NLIBCProcAlive.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "lib/core/error/error.h"
#include "lib/core/proc/proc.h"
#include "tests/proc/proc_test_util.h"

namespace {

using proc_test::ScratchDir;
using proc_test::WriteFile;

// Each test gets its own scratch directory; SetUp stops the test if it could not be made.
class PidFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.Valid()); }

  // A pid file with the given contents.
  std::string PidFile(const std::string& text) {
    // The counter gives every call its own file name, so files made within one test never
    // overwrite each other.
    const std::string path = dir_ / ("pid" + std::to_string(++count_));
    EXPECT_TRUE(WriteFile(path, text));
    return path;
  }

  // The pid of a process that has ended and been reaped.
  static pid_t GonePid() {
    // The child is reaped before returning, so the pid names neither a running nor a zombie
    // process.
    const pid_t pid = fork();
    if (pid == 0) {
      _exit(0);
    }
    waitpid(pid, nullptr, 0);
    return pid;
  }

  ScratchDir dir_;
  int count_ = 0;
};

TEST_F(PidFileTest, ReadPidFile) {
  struct Case {
    const char* text;
    pid_t expected;
  };
  // Leading blanks and text after the number are accepted, while zero, empty, non-numeric,
  // negative and out-of-range contents all read as 0; a missing file or null path gives -1
  // instead.
  for (const Case& c : {Case{"1234\n", 1234}, Case{"1234", 1234}, Case{"  77\n", 77}, Case{"42 trailing\n", 42},
                        Case{"0\n", 0}, Case{"", 0}, Case{"abc\n", 0}, Case{"\n", 0},
                        // Not a process id: no wrap into a group (negative) or another pid.
                        Case{"-5\n", 0}, Case{"3000000000\n", 0}, Case{"4294967297\n", 0},
                        Case{"99999999999999999999999\n", 0}}) {
    EXPECT_EQ(NLIBCProcReadPidFile(PidFile(c.text).c_str()), c.expected) << '"' << c.text << '"';
  }
  EXPECT_EQ(NLIBCProcReadPidFile((dir_ / "missing").c_str()), -1);
  EXPECT_EQ(NLIBCProcReadPidFile(nullptr), -1);
}

TEST_F(PidFileTest, SignalByPidFileFailures) {
  struct Case {
    std::string path;
    int sig;
    int code;
  };
  // A pid that is not a usable process id is reported as NLIBC_ERR_OPEN, the same code as a
  // missing file; an invalid signal gives NLIBC_ERR_BAD_PARAM and a pid whose process is gone
  // gives NLIBC_ERR_SYSCALL.
  const Case cases[] = {
      {PidFile("0\n"), 0, NLIBC_ERR_OPEN},
      {PidFile("text\n"), 0, NLIBC_ERR_OPEN},
      {PidFile("-5\n"), 0, NLIBC_ERR_OPEN},
      {PidFile("4294967297\n"), 0, NLIBC_ERR_OPEN},  // would wrap to 1, init
      {PidFile("3000000000\n"), 0, NLIBC_ERR_OPEN},  // would wrap to a process group
      {dir_ / "missing", 0, NLIBC_ERR_OPEN},
      {PidFile(std::to_string(getpid()) + "\n"), -1, NLIBC_ERR_BAD_PARAM},
      {PidFile(std::to_string(GonePid()) + "\n"), 0, NLIBC_ERR_SYSCALL},
  };
  for (const Case& c : cases) {
    NLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(NLIBCProcSignalByPidFile(c.path.c_str(), c.sig), -1) << c.path;
    EXPECT_EQ(NLIBCErrorGetCode(), c.code) << c.path;
  }
  NLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(NLIBCProcSignalByPidFile(nullptr, 0), -1);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
}

TEST_F(PidFileTest, SignalByPidFileDeliversTheSignal) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child waits in pause until a signal arrives, so it is still alive for the signal-0 probe
    // and ends only through SIGTERM.
    pause();
    _exit(0);
  }
  const std::string path = PidFile(std::to_string(child) + "\n");
  // Signal 0 delivers nothing; it only checks that the process exists and can be signalled.
  EXPECT_EQ(NLIBCProcSignalByPidFile(path.c_str(), 0), 0);
  EXPECT_EQ(NLIBCProcSignalByPidFile(path.c_str(), SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST_F(PidFileTest, Alive) {
  EXPECT_EQ(NLIBCProcAlive(getpid()), 1);
  EXPECT_EQ(NLIBCProcAlive(GonePid()), 0);
  // 0 and -1 name process groups / every process; they are never "a process that exists".
  EXPECT_EQ(NLIBCProcAlive(0), 0);
  EXPECT_EQ(NLIBCProcAlive(-1), 0);

  // Unlike ReadPidFile, the by-file check reports every failure, even a null path or missing file,
  // as 0 rather than -1.
  EXPECT_EQ(NLIBCProcAliveByPidFile(PidFile(std::to_string(getpid()) + "\n").c_str()), 1);
  EXPECT_EQ(NLIBCProcAliveByPidFile(PidFile(std::to_string(GonePid()) + "\n").c_str()), 0);
  EXPECT_EQ(NLIBCProcAliveByPidFile(PidFile("0\n").c_str()), 0);
  EXPECT_EQ(NLIBCProcAliveByPidFile(PidFile("junk").c_str()), 0);
  EXPECT_EQ(NLIBCProcAliveByPidFile((dir_ / "missing").c_str()), 0);
  EXPECT_EQ(NLIBCProcAliveByPidFile(nullptr), 0);
}

}  // namespace
