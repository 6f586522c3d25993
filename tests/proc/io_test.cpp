// Tests of NLIBCProcFgets and NLIBCProcWrite: parameter errors, errno preservation and the
// retries after a signal interrupts the call (a SIGALRM handler installed without SA_RESTART).
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "lib/core/error/error.h"
#include "lib/core/proc/proc.h"

namespace {

// Counts SIGALRM deliveries; the tests compare it with the number of interruptions they expect, so
// AlarmTimer resets it to 0 before arming.
volatile sig_atomic_t g_alarms = 0;
void OnAlarm(int) { g_alarms = g_alarms + 1; }

// Installs a SIGALRM handler that interrupts system calls and arms a timer; undoes both.
class AlarmTimer {
 public:
  // The handler is installed before the timer is armed, so the first expiry never meets the
  // default action, which ends the process. An interval of zero gives a single alarm.
  AlarmTimer(std::chrono::milliseconds first, std::chrono::milliseconds interval) {
    g_alarms = 0;
    struct sigaction action = {};
    action.sa_handler = OnAlarm;  // no SA_RESTART: blocking calls fail with EINTR
    // The previous action goes into saved_ so the destructor can put it back.
    sigaction(SIGALRM, &action, &saved_);
    itimerval timer = {};
    timer.it_value = ToTimeval(first);
    timer.it_interval = ToTimeval(interval);
    setitimer(ITIMER_REAL, &timer, nullptr);
  }
  // The timer is disarmed before the old action returns; the other order could let a pending
  // expiry reach the old action.
  ~AlarmTimer() {
    const itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saved_, nullptr);
  }
  AlarmTimer(const AlarmTimer&) = delete;
  AlarmTimer& operator=(const AlarmTimer&) = delete;

 private:
  // Splits milliseconds into seconds and microseconds: 1500 ms gives {1, 500000} and 50 ms gives
  // {0, 50000}.
  static timeval ToTimeval(std::chrono::milliseconds ms) {
    return timeval{static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>(ms.count() % 1000 * 1000)};
  }
  struct sigaction saved_ = {};
};

TEST(ProcIoTest, BadParametersFailWith0x0D00) {
  char buf[8];
  // The code is cleared before each call so that a code left by an earlier call cannot satisfy the
  // next expectation.
  NLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(NLIBCProcFgets(buf, 0, stdin), nullptr);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
  NLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(NLIBCProcFgets(buf, -1, stdin), nullptr);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
  NLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(NLIBCProcFgets(nullptr, 8, stdin), nullptr);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
  NLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(NLIBCProcFgets(buf, 8, nullptr), nullptr);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);

  NLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(NLIBCProcWrite(-1, "x", 1), -1);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
  NLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(NLIBCProcWrite(1, nullptr, 1), -1);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
  NLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(NLIBCProcWrite(1, "x", 0), -1);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
}

TEST(ProcIoTest, ErrnoIsRestoredOnSuccessAndFailure) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Sentinel errno values that no call here sets show that the wrapper puts errno back even when a
  // call inside it fails.
  errno = 1234;
  EXPECT_EQ(NLIBCProcWrite(fds[1], "line\n", 5), 5);
  EXPECT_EQ(errno, 1234);
  close(fds[1]);

  FILE* in = fdopen(fds[0], "r");
  ASSERT_NE(in, nullptr);
  char buf[16];
  errno = 4321;
  EXPECT_STREQ(NLIBCProcFgets(buf, sizeof buf, in), "line\n");
  EXPECT_EQ(errno, 4321);
  // The write end was closed above, so the second read meets end of input and returns nullptr.
  EXPECT_EQ(NLIBCProcFgets(buf, sizeof buf, in), nullptr);  // end of input
  EXPECT_EQ(errno, 4321);
  EXPECT_TRUE(feof(in));
  std::fclose(in);

  errno = 777;
  // fds[1] was closed before the reads, so this write fails on a closed descriptor.
  EXPECT_EQ(NLIBCProcWrite(fds[1], "x", 1), -1);  // closed descriptor
  EXPECT_EQ(errno, 777);
}

TEST(ProcIoTest, FgetsRetriesAfterAnInterruption) {
  // The child writes only after 0.4 s, so the single alarm at 100 ms interrupts the blocked read
  // and the wrapper must read again to get the line.
  FILE* fp = NLIBCProcPopen("/bin/sh", "r", "-c", "sleep 0.4; echo late");
  ASSERT_NE(fp, nullptr);
  char buf[32] = {};
  const char* line;
  {
    const AlarmTimer timer(std::chrono::milliseconds(100), std::chrono::milliseconds(0));
    line = NLIBCProcFgets(buf, sizeof buf, fp);
  }
  // The timer left scope before these checks, so no later alarm can raise the count.
  EXPECT_EQ(g_alarms, 1);
  EXPECT_STREQ(line, "late\n");
  EXPECT_EQ(NLIBCProcPclose(fp), 0);
}

// With an alarm every 50 ms the read is interrupted at about 50, 100 and 150 ms; after the third
// it returns nullptr, long before the one-second sleep ends, which the 800 ms bound checks.
TEST(ProcIoTest, FgetsGivesUpAfterThreeInterruptions) {
  FILE* fp = NLIBCProcPopen("/bin/sh", "r", "-c", "exec sleep 1");
  ASSERT_NE(fp, nullptr);
  char buf[32] = {};
  const char* line;
  const auto start = std::chrono::steady_clock::now();
  {
    const AlarmTimer timer(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
    line = NLIBCProcFgets(buf, sizeof buf, fp);
  }
  EXPECT_EQ(line, nullptr);
  EXPECT_EQ(g_alarms, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
  // pclose waits for sleep to run out and exit 0.
  EXPECT_EQ(NLIBCProcPclose(fp), 0);
}

TEST(ProcIoTest, WriteRetriesAfterAnInterruption) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Fill the pipe so that the next write blocks.
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  // With O_NONBLOCK the loop fills the pipe until write fails with EAGAIN; the descriptor is then
  // made blocking again so the next write waits.
  const std::string chunk(4096, 'x');
  while (write(fds[1], chunk.data(), chunk.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);

  // A reader that drains the pipe only after the first interruption.
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    // The child drops its copy of the write end so its reads see end of input once the parent
    // closes fds[1].
    close(fds[1]);
    // The reader sleeps 400 ms, well after the 100 ms alarm, so the wrapper's write is still
    // blocked when the alarm interrupts it.
    usleep(400 * 1000);
    char buf[4096];
    while (read(fds[0], buf, sizeof buf) > 0) {
    }
    _exit(0);
  }
  close(fds[0]);
  ssize_t written;
  {
    const AlarmTimer timer(std::chrono::milliseconds(100), std::chrono::milliseconds(0));
    written = NLIBCProcWrite(fds[1], "y", 1);
  }
  EXPECT_EQ(g_alarms, 1);
  EXPECT_EQ(written, 1);
  close(fds[1]);
  int status = 0;
  EXPECT_EQ(waitpid(reader, &status, 0), reader);
}

}  // namespace
