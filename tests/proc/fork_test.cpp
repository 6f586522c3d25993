// Tests of NLIBCProcFork's options that the run-and-wait tests do not show, and of
// NLIBCProcForkCloseIo. Children check their own state and report it in their exit status.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "lib/core/proc/proc.h"
#include "tests/proc/proc_test_util.h"

namespace {

// 0 when fds 0-2 all refer to /dev/null.
int StdioOnDevNull() {
  for (int fd = 0; fd <= 2; ++fd) {
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (readlink(link.c_str(), target, sizeof target - 1) < 0 || std::strcmp(target, "/dev/null") != 0) {
      return 10 + fd;
    }
  }
  return 0;
}

int WaitExitCode(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

TEST(ProcForkTest, DevNullOptionRedirectsStandardStreams) {
  const pid_t pid = NLIBCProcFork(NLIBC_PROC_FORK_DEVNULL);
  if (pid == 0) {
    _exit(StdioOnDevNull());
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitExitCode(pid), 0);
}

TEST(ProcForkTest, ForkCloseIoRedirectsStandardStreams) {
  const pid_t pid = NLIBCProcForkCloseIo();
  if (pid == 0) {
    _exit(StdioOnDevNull());
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitExitCode(pid), 0);
}

TEST(ProcForkTest, CloseDescriptorsOptionKeepsOnlyStandardStreams) {
  const int inheritable = open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 3);
  const pid_t pid = NLIBCProcFork(NLIBC_PROC_FORK_CLOSE_FDS);
  if (pid == 0) {
    const bool closed = fcntl(inheritable, F_GETFD) < 0 && errno == EBADF;
    const bool stdio_kept = fcntl(0, F_GETFD) >= 0 && fcntl(1, F_GETFD) >= 0 && fcntl(2, F_GETFD) >= 0;
    _exit(closed && stdio_kept ? 0 : 1);
  }
  close(inheritable);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitExitCode(pid), 0);
}

TEST(ProcForkTest, DetachReturnsOneAndTheGrandchildIsNoChildOfOurs) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t parent = getpid();
  const pid_t rc = NLIBCProcFork(NLIBC_PROC_FORK_DETACH | NLIBC_PROC_FORK_SETSID);
  if (rc == 0) {
    // Grandchild: report whether it is detached from the test process and leads a session.
    const char verdict = getppid() != parent && getsid(0) == getpid() ? 'y' : 'n';
    _exit(write(fds[1], &verdict, 1) == 1 ? 0 : 1);
  }
  close(fds[1]);
  EXPECT_EQ(rc, 1);
  char verdict = 0;
  EXPECT_EQ(read(fds[0], &verdict, 1), 1);
  close(fds[0]);
  EXPECT_EQ(verdict, 'y');
  EXPECT_TRUE(proc_test::NoChildrenLeft());
}

}  // namespace
