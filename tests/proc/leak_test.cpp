// Many runs of every process operation, on success and failure paths, leave the same open
// descriptors and no child (running or unreaped) behind.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "lib/core/proc/proc.h"
#include "tests/proc/proc_test_util.h"

namespace {

using proc_test::OpenDescriptors;
using proc_test::ScratchDir;

// Enough repetitions that a descriptor or child lost per call shows up as a clear difference in
// the final snapshot.
constexpr int kRuns = 40;

// Only positive pids are waited for: waitpid with -1 would reap any child and with 0 any child in
// the group, hiding a leaked child from the NoChildrenLeft check.
void WaitFor(pid_t pid) {
  if (pid > 0) {
    waitpid(pid, nullptr, 0);
  }
}

TEST(ProcLeakTest, RepeatedOperationsLeaveNoDescriptorsOrChildren) {
  ScratchDir dir;
  ASSERT_TRUE(dir.Valid());
  const std::string pid_file = dir / "pid";
  // The pid file names this process, so the pid-file operations below find a live process.
  ASSERT_TRUE(proc_test::WriteFile(pid_file, std::to_string(getpid()) + "\n"));
  const char* const true_argv[] = {"/bin/true", nullptr};

  struct Operation {
    const char* name;
    std::function<void()> run;
  };
  // Each entry runs one call and checks its expected result, covering exit codes, an unexecutable
  // program (255 from Execl, 127 << 8 from pclose), a killed child (-1), an invalid mode and a
  // foreign stream.
  const Operation operations[] = {
      {"Execl", [] { EXPECT_EQ(NLIBCProcExecl("/bin/sh", 0, "-c", "exit 3"), 3); }},
      {"Execl missing", [] { EXPECT_EQ(NLIBCProcExecl("/nonexistent", 0), 255); }},
      {"Execl killed", [] { EXPECT_EQ(NLIBCProcExecl("/bin/sh", 0, "-c", "kill -9 $$"), -1); }},
      {"Execl 0xAB", [] { EXPECT_EQ(NLIBCProcExecl("/bin/true", 0xAB), 0); }},
      {"ExeclQuiet", [] { EXPECT_EQ(NLIBCProcExeclQuiet("/bin/sh", "-c", "exit 0"), 0); }},
      {"Popen r",
       [] {
         FILE* fp = NLIBCProcPopen("/bin/echo", "r", "hi");
         ASSERT_NE(fp, nullptr);
         char buf[16];
         EXPECT_STREQ(NLIBCProcFgets(buf, sizeof buf, fp), "hi\n");
         EXPECT_EQ(NLIBCProcPclose(fp), 0);
       }},
      {"Popen w",
       [] {
         FILE* fp = NLIBCProcPopen("/bin/cat", "wB");
         ASSERT_NE(fp, nullptr);
         std::fputs("data\n", fp);
         EXPECT_EQ(NLIBCProcPclose(fp), 0);
       }},
      {"Popen rE",
       [] {
         FILE* fp = NLIBCProcPopen("/bin/sh", "rE", "-c", "echo to-null; exit 4");
         ASSERT_NE(fp, nullptr);
         EXPECT_EQ(NLIBCProcPclose(fp), 4 << 8);
       }},
      {"Popen missing",
       [] {
         FILE* fp = NLIBCProcPopen("/nonexistent", "r");
         ASSERT_NE(fp, nullptr);
         EXPECT_EQ(NLIBCProcPclose(fp), 127 << 8);
       }},
      {"Popenv bad mode", [&] { EXPECT_EQ(NLIBCProcPopenv("/bin/true", "rw", true_argv), nullptr); }},
      {"Pclose foreign",
       [] {
         FILE* fp = std::fopen("/dev/null", "r");
         ASSERT_NE(fp, nullptr);
         // A refused pclose leaves the stream open, so it still has to be closed here with fclose.
         EXPECT_EQ(NLIBCProcPclose(fp), -1);
         std::fclose(fp);
       }},
      {"Fork",
       [] {
         const pid_t pid = NLIBCProcFork(0xAB);
         if (pid == 0) {
           _exit(0);
         }
         WaitFor(pid);
       }},
      {"Fork detached",
       [] {
         // With DETACH the caller gets 1 instead of a pid and has nothing to reap, since the
         // grandchild is not a child of this process.
         const pid_t rc = NLIBCProcFork(NLIBC_PROC_FORK_DETACH);
         if (rc == 0) {
           _exit(0);
         }
         EXPECT_EQ(rc, 1);
       }},
      {"ForkCloseIo",
       [] {
         const pid_t pid = NLIBCProcForkCloseIo();
         if (pid == 0) {
           _exit(0);
         }
         WaitFor(pid);
       }},
      {"Pid files",
       [&] {
         EXPECT_EQ(NLIBCProcReadPidFile(pid_file.c_str()), getpid());
         EXPECT_EQ(NLIBCProcSignalByPidFile(pid_file.c_str(), 0), 0);
         EXPECT_EQ(NLIBCProcAliveByPidFile(pid_file.c_str()), 1);
         EXPECT_EQ(NLIBCProcReadPidFile((dir / "missing").c_str()), -1);
       }},
  };

  for (const Operation& op : operations) {
    // The snapshot is taken per operation so a leak is blamed on the operation whose runs caused
    // it.
    const auto before = OpenDescriptors();
    // An ASSERT inside a lambda returns only from that lambda, so the loop checks HasFatalFailure
    // to stop repeating after the first fatal failure.
    for (int i = 0; i < kRuns && !HasFatalFailure(); ++i) {
      op.run();
    }
    EXPECT_EQ(OpenDescriptors(), before) << op.name;
    EXPECT_TRUE(proc_test::NoChildrenLeft()) << op.name;
  }
}

}  // namespace
