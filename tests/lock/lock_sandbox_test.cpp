// File-lock tests on the real lock directory "/run/nimbsdk/lock", each inside a throwaway
// appliance sandbox; the second party of every contention is another process (or thread) in
// the same sandbox.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "lib/core/error/error.h"
#include "lib/core/lock/lock.h"
#include "lib/core/proc/proc.h"
#include "sim/sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;

// Request words combine one or more lock bits with an operation in the low four bits, and the
// tests only ever pass these two operations.
constexpr uint32_t kShNb = 5;  // shared, non-blocking
constexpr uint32_t kExNb = 6;  // exclusive, non-blocking
// These lock bits match entries of the lock table: 0x10 is lock_pw, 0x100 lock_host and 0x20000000
// lock_ftp_currlog. For example, kHost | kShNb is 0x105, the shared host lock.
constexpr uint32_t kPw = 0x10;
constexpr uint32_t kHost = 0x100;
constexpr uint32_t kFtp = 0x20000000;
// Every table path lies under this directory, and LockDescriptors counts descriptors whose link
// target starts with it.
constexpr const char* kLockDir = "/run/nimbsdk/lock";

// Passing false leaves the lock directory absent, which the missing-directory test needs.
// Otherwise only the directory is planted, and the lock files come from the first NLIBCFileLock
// call.
sim::Scenario LockScenario(bool with_lock_dir = true) {
  sim::Scenario scenario;
  scenario.volumes = {};
  scenario.install_updater = false;
  if (with_lock_dir) {
    scenario.files[std::string(kLockDir) + "/"] = "";
  }
  return scenario;
}

// Searches the calling thread's table for the entry whose mask equals mask, so pass a single lock
// bit without operation bits. The table ends in an entry with mask 0, so an unknown mask yields
// that terminator instead of running past the end.
const FILE_LOCK_ENTRY& Entry(uint32_t mask) {
  const FILE_LOCK_ENTRY* entry = NLIBCFileLockTableGet();
  while (entry->mask != 0 && entry->mask != mask) {
    ++entry;
  }
  return *entry;
}

// Whether another process can take `request` right now (one attempt).
bool OtherProcessCanLock(uint32_t request) {
  // The child makes one attempt with time-out 0 and reports through its exit code; being another
  // process, it contends with whatever this process holds. A failed fork counts as false.
  const pid_t pid = fork();
  if (pid == 0) {
    _exit(NLIBCFileLock(request, 0) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Another process that takes `request` and holds it until Release(), or for `hold` if given.
class Holder {
 public:
  // Two pipes order the handshake: the child writes 'y' or 'n' once its attempt is over, so the
  // constructor returns only after the lock is taken or refused. If either pipe cannot be made,
  // nothing is forked and Holding() is false.
  explicit Holder(uint32_t request, std::chrono::milliseconds hold = std::chrono::milliseconds(0)) {
    int ready[2];
    int release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      char verdict = NLIBCFileLock(request, 0) == 0 ? 'y' : 'n';
      if (write(ready[1], &verdict, 1) != 1) {
        _exit(1);
      }
      // With a hold time, the child exits after sleeping whether or not Release is called.
      // Otherwise it waits for the parent to close the release pipe.
      if (hold.count() > 0) {
        std::this_thread::sleep_for(hold);
      } else {
        // read returns 0 at end of file when the parent closes release_fd_; the child then exits,
        // and that exit is what frees the lock for the waiting tests.
        [[maybe_unused]] const ssize_t n = read(release[0], &verdict, 1);
      }
      // _exit keeps the child from running the test process's exit handlers.
      _exit(0);
    }
    // Closing the child's write end here means read below sees end of file, rather than hanging,
    // if the child dies before writing its verdict.
    close(ready[1]);
    close(release[0]);
    release_fd_ = release[1];
    char verdict = 0;
    holding_ = read(ready[0], &verdict, 1) == 1 && verdict == 'y';
    close(ready[0]);
  }
  // Copies are deleted so that only one object closes the pipe and reaps the child.
  ~Holder() { Release(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  [[nodiscard]] bool Holding() const { return holding_; }
  // Closing must come before waitpid, because a child blocked in read only exits on end of file.
  // Both fields are reset to -1, so the destructor after an explicit Release does nothing.
  void Release() {
    if (release_fd_ >= 0) {
      close(release_fd_);
      release_fd_ = -1;
    }
    if (pid_ > 0) {
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool holding_ = false;
};

// Descriptors of this process that point into the lock directory.
int LockDescriptors() {
  int count = 0;
  // Returns -1 when /proc/self/fd cannot be listed.
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return -1;
  }
  while (const dirent* entry = readdir(dir)) {
    // readlinkat does not terminate the string, so the buffer starts zeroed and one byte is kept
    // back.
    char target[512] = {};
    if (readlinkat(dirfd(dir), entry->d_name, target, sizeof target - 1) > 0 &&
        std::string(target).starts_with(kLockDir)) {
      ++count;
    }
  }
  closedir(dir);
  return count;
}

// For example, 300 ms gives 0.3.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(LockSandboxTest, MissingLockFilesAreCreatedReadOnlyBeforeTheFirstAttempt) {
  SIM_REQUIRE_ROOT();
  sim::Scenario scenario = LockScenario();
  // A present file with mode 0640 and its own content shows that existing lock files are neither
  // truncated nor given a new mode.
  scenario.files[std::string(kLockDir) + "/lock_pw"] = "kept";  // present: left as it is
  sim::RunInSandbox(scenario, [] {
    ASSERT_EQ(chmod("/run/nimbsdk/lock/lock_pw", 0640), 0);
    umask(0777);  // the files must still end up 0444
    // Locking the host bit alone must create every file of the table, not just lock_host.
    ASSERT_EQ(NLIBCFileLock(kHost | kShNb, 0), 0);
    // The umask is restored so later file creation in the sandbox is unaffected.
    umask(022);
    const FILE_LOCK_ENTRY* table = NLIBCFileLockTableGet();
    for (const FILE_LOCK_ENTRY* entry = table; entry->mask != 0; ++entry) {
      struct stat st;
      ASSERT_EQ(stat(entry->path, &st), 0) << entry->path;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << entry->path;
      EXPECT_EQ(st.st_mode & 07777, entry->mask == kPw ? 0640u : 0444u) << entry->path;
    }
    std::ifstream kept("/run/nimbsdk/lock/lock_pw");
    std::stringstream text;
    text << kept.rdbuf();
    EXPECT_EQ(text.str(), "kept");
    EXPECT_EQ(NLIBCFileUnlock(kHost), 0);
  });
}

TEST(LockSandboxTest, MissingLockDirectoryFailsWith0x0900) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(LockScenario(false), [] {
    NLIBCErrorSet(0, nullptr, 0);
    // Both calls fail with NLIBC_ERR_OPEN, even with a 5-second time-out, and neither creates the
    // directory.
    EXPECT_EQ(NLIBCFileLockCheckDir(), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_OPEN);
    NLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(NLIBCFileLock(kHost | kShNb, 5), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_OPEN);
    struct stat st;
    EXPECT_NE(stat(kLockDir, &st), 0) << "the directory must not be created";
  });
}

TEST(LockSandboxTest, NestedLocksCountUses) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(LockScenario(), [] {
    ASSERT_EQ(NLIBCFileLock(kHost | kShNb, 0), 0);
    ASSERT_EQ(NLIBCFileLock(kHost | kShNb, 0), 0);
    // Each successful call adds one use to the entry, while the stream and the file lock are
    // shared by all the uses.
    EXPECT_EQ(Entry(kHost).useCount, 2);
    EXPECT_EQ(Entry(kHost).mode, static_cast<int>(kShNb));
    EXPECT_FALSE(OtherProcessCanLock(kHost | kExNb));
    EXPECT_TRUE(OtherProcessCanLock(kHost | kShNb)) << "shared locks do not exclude each other";

    EXPECT_EQ(NLIBCFileUnlock(kHost), 0);
    EXPECT_EQ(Entry(kHost).useCount, 1);
    // After one of two unlocks the stream stays open, so the lock is still in force.
    EXPECT_NE(Entry(kHost).stream, nullptr);
    EXPECT_FALSE(OtherProcessCanLock(kHost | kExNb)) << "released after the first unlock";

    EXPECT_EQ(NLIBCFileUnlock(kHost | kShNb), 0);  // operation bits are ignored
    EXPECT_EQ(Entry(kHost).useCount, 0);
    EXPECT_EQ(Entry(kHost).stream, nullptr);
    EXPECT_TRUE(OtherProcessCanLock(kHost | kExNb));
    // The last unlock closes the file, leaving no descriptor into the lock directory.
    EXPECT_EQ(LockDescriptors(), 0);

    // Unlocking a mask that names a lock never taken still returns 0.
    EXPECT_EQ(NLIBCFileUnlock(kHost | kPw), 0) << "locks not held are ignored";
  });
}

TEST(LockSandboxTest, ContentionWithTimeOutZeroAndWithATimeOut) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(LockScenario(), [] {
    // The holder keeps the exclusive host lock, so every shared request below is contended.
    Holder holder(kHost | kExNb);
    ASSERT_TRUE(holder.Holding());

    NLIBCErrorSet(0, nullptr, 0);
    auto start = Clock::now();
    EXPECT_EQ(NLIBCFileLock(kHost | kShNb, 0), -1);
    EXPECT_LT(Seconds(Clock::now() - start), 0.2) << "time-out 0 makes one pass";
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_LOCK);

    // 1 second: 21 passes 50 ms apart.
    NLIBCErrorSet(0, nullptr, 0);
    start = Clock::now();
    EXPECT_EQ(NLIBCFileLock(kHost | kShNb, 1), -1);
    const double waited = Seconds(Clock::now() - start);
    EXPECT_GE(waited, 0.95);
    EXPECT_LT(waited, 2.0);
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_LOCK);
    // A wait that runs out leaves the entry closed and no descriptor open.
    EXPECT_EQ(Entry(kHost).stream, nullptr);
    EXPECT_EQ(LockDescriptors(), 0);

    NLIBCErrorSet(0, nullptr, 0);
    // A negative time-out other than the ones used elsewhere still ends in NLIBC_ERR_LOCK, not a
    // parameter error.
    EXPECT_EQ(NLIBCFileLock(kHost | kShNb, -2), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_LOCK);
  });
}

TEST(LockSandboxTest, WaitingCallSucceedsOnceTheHolderLetsGo) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(LockScenario(), [] {
    // The holder exits after 300 ms, so the 5-second wait can only succeed once that process has
    // gone, hence at least 0.2 s.
    Holder holder(kHost | kExNb, std::chrono::milliseconds(300));
    ASSERT_TRUE(holder.Holding());
    const auto start = Clock::now();
    EXPECT_EQ(NLIBCFileLock(kHost | kExNb, 5), 0);
    const double waited = Seconds(Clock::now() - start);
    EXPECT_GE(waited, 0.2);
    EXPECT_LT(waited, 2.0);
    EXPECT_EQ(Entry(kHost).useCount, 1);
    EXPECT_EQ(NLIBCFileUnlock(kHost), 0);
  });
}

TEST(LockSandboxTest, FailedRequestLeavesNothingOfItHeld) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(LockScenario(), [] {
    ASSERT_EQ(NLIBCFileLock(kPw | kExNb, 0), 0);  // held before the failing call
    Holder holder(kHost | kExNb);
    ASSERT_TRUE(holder.Holding());

    // pw (already held) and ftp (free) come before / after the contended host lock.
    EXPECT_EQ(NLIBCFileLock(kPw | kHost | kFtp | kExNb, 0), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_LOCK);
    // pw was already held, so its use count stays 1 rather than being raised and then dropped by
    // the failure.
    EXPECT_EQ(Entry(kPw).useCount, 1);
    EXPECT_NE(Entry(kPw).stream, nullptr);
    EXPECT_EQ(Entry(kHost).stream, nullptr);
    EXPECT_EQ(Entry(kFtp).stream, nullptr);
    EXPECT_EQ(Entry(kFtp).useCount, 0);
    // ftp, which would have been taken after host, was never taken or was given back.
    EXPECT_TRUE(OtherProcessCanLock(kFtp | kExNb));
    EXPECT_FALSE(OtherProcessCanLock(kPw | kExNb));

    // Release reaps the holder, so host is free. The same request then succeeds and raises pw to 2
    // uses, which is why pw needs a second unlock.
    holder.Release();
    EXPECT_EQ(NLIBCFileLock(kPw | kHost | kFtp | kExNb, 0), 0);
    EXPECT_EQ(Entry(kPw).useCount, 2);
    EXPECT_EQ(NLIBCFileUnlock(kPw | kHost | kFtp), 0);
    EXPECT_EQ(NLIBCFileUnlock(kPw), 0);
    EXPECT_EQ(LockDescriptors(), 0);
  });
}

TEST(LockSandboxTest, SharedLockIsNotUpgradedToExclusive) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(LockScenario(), [] {
    ASSERT_EQ(NLIBCFileLock(kHost | kShNb, 0), 0);

    NLIBCErrorSet(0, nullptr, 0);
    const auto start = Clock::now();
    // Holding host shared, this process asks for it exclusively and is refused at once, before any
    // waiting.
    EXPECT_EQ(NLIBCFileLock(kHost | kExNb, -1), -1) << "refused at once, even without a limit";
    EXPECT_LT(Seconds(Clock::now() - start), 0.2);
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_LOCK);
    EXPECT_EQ(Entry(kHost).useCount, 1);

    // A lock taken earlier in the same pass is given back as well.
    EXPECT_EQ(NLIBCFileLock(kPw | kHost | kExNb, 0), -1);
    // pw, taken before host in the same call, is closed again, while host keeps its one shared
    // use.
    EXPECT_EQ(Entry(kPw).stream, nullptr);
    EXPECT_EQ(Entry(kHost).useCount, 1);
    EXPECT_TRUE(OtherProcessCanLock(kPw | kExNb));

    // Only that pair is refused: another shared request just counts.
    EXPECT_EQ(NLIBCFileLock(kHost | kShNb, 0), 0);
    EXPECT_EQ(Entry(kHost).useCount, 2);
    EXPECT_EQ(NLIBCFileUnlock(kHost), 0);
    EXPECT_EQ(NLIBCFileUnlock(kHost), 0);
    EXPECT_EQ(Entry(kHost).stream, nullptr);
  });
}

TEST(LockSandboxTest, BadOperationIsRefused) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(LockScenario(), [] {
    // Each value is placed in the operation bits beside the host bit. All of them are refused with
    // NLIBC_ERR_BAD_PARAM, and no file is opened.
    for (const uint32_t op : {0u, 3u, 4u, 8u, 0xCu}) {
      NLIBCErrorSet(0, nullptr, 0);
      EXPECT_EQ(NLIBCFileLock(kHost | op, 0), -1) << op;
      EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM) << op;
      EXPECT_EQ(Entry(kHost).stream, nullptr) << op;
    }
  });
}

TEST(LockSandboxTest, ThreadsContendLikeProcesses) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(LockScenario(), [] {
    ASSERT_EQ(NLIBCFileLock(kHost | kExNb, 0), 0);
    int other = 0;
    // Each thread has its own table, so a second thread meets the first thread's exclusive lock as
    // another process would.
    std::thread([&other] { other = NLIBCFileLock(kHost | kExNb, 0); }).join();
    EXPECT_EQ(other, -1);
    EXPECT_EQ(NLIBCFileUnlock(kHost), 0);
    std::thread([&other] {
      other = NLIBCFileLock(kHost | kExNb, 0);
      // A thread that ends gives its locks back.
    }).join();
    EXPECT_EQ(other, 0);
    // After the thread's join, another process can take the lock, so nothing of the thread's hold
    // remains.
    EXPECT_TRUE(OtherProcessCanLock(kHost | kExNb));
  });
}

TEST(LockSandboxTest, ForkedChildHoldsNothingWhileTheParentKeepsItsLocks) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(LockScenario(), [] {
    ASSERT_EQ(NLIBCFileLock(kHost | kShNb, 0), 0);
    ASSERT_EQ(NLIBCFileLock(kHost | kShNb, 0), 0);
    ASSERT_EQ(NLIBCFileLock(kPw | kExNb, 0), 0);
    // Two uses of host share one descriptor, and pw adds a second, making 2.
    ASSERT_EQ(LockDescriptors(), 2);

    // Plain fork (the fork handler) and the fork options that close lock files.
    const int fork_flags[] = {-1, NLIBC_PROC_FORK_CLOSE_LOCKS, NLIBC_PROC_FORK_CLOSE_FDS};
    for (const int flags : fork_flags) {
      // The value -1 selects a plain fork(); the other two run NLIBCProcFork with a close option.
      // Each child must show an empty table and no lock descriptor.
      const pid_t pid = flags < 0 ? fork() : NLIBCProcFork(flags);
      if (pid == 0) {
        int held = 0;
        for (const FILE_LOCK_ENTRY* e = NLIBCFileLockTableGet(); e->mask != 0; ++e) {
          held += e->stream != nullptr || e->useCount != 0 || e->mode != 0;
        }
        // The parent holds pw exclusively, so a shared non-blocking attempt in the child must
        // fail.
        const bool parent_still_holds = NLIBCFileLock(kPw | kShNb, 0) == -1;
        _exit(held == 0 && LockDescriptors() == 0 && parent_still_holds ? 0 : 1);
      }
      ASSERT_GT(pid, 0);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "flags " << flags;
    }

    // The children's closing of their copies released nothing of the parent's.
    EXPECT_FALSE(OtherProcessCanLock(kPw | kShNb));
    EXPECT_FALSE(OtherProcessCanLock(kHost | kExNb));
    EXPECT_EQ(Entry(kHost).useCount, 2);
    EXPECT_EQ(Entry(kPw).useCount, 1);

    // A program run quietly sees no lock descriptor either.
    const char* probe = "ls -l /proc/$$/fd/ > /tmp/fds";
    EXPECT_EQ(NLIBCProcExeclQuiet("/bin/sh", "-c", probe), 0);
    std::ifstream fds("/tmp/fds");
    std::stringstream listing;
    listing << fds.rdbuf();
    EXPECT_FALSE(listing.str().empty());
    EXPECT_EQ(listing.str().find(kLockDir), std::string::npos) << listing.str();

    // NLIBCFileLockCloseAll drops every use regardless of count, here two uses of host and one of
    // pw.
    EXPECT_EQ(NLIBCFileLockCloseAll(), 0);
    EXPECT_EQ(Entry(kHost).useCount, 0);
    EXPECT_EQ(Entry(kHost).stream, nullptr);
    EXPECT_EQ(LockDescriptors(), 0);
    EXPECT_TRUE(OtherProcessCanLock(kPw | kExNb)) << "closing the parent's files releases them";
  });
}

TEST(LockSandboxTest, RepeatedLockingLeavesNoDescriptors) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(LockScenario(), [] {
    ASSERT_EQ(NLIBCFileLockCheckDir(), 0);
    const int before = LockDescriptors();
    // Keeping ftp held elsewhere makes every pw | ftp request fail after pw has been taken, which
    // exercises the give-back path each round.
    Holder holder(kFtp | kExNb);
    ASSERT_TRUE(holder.Holding());
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(NLIBCFileLock(kPw | kHost | kShNb, 0), 0);
      ASSERT_EQ(NLIBCFileLock(kHost | kShNb, 0), 0);
      ASSERT_EQ(NLIBCFileLock(kHost | kExNb, 0), -1);  // refused upgrade
      ASSERT_EQ(NLIBCFileLock(kPw | kFtp | kShNb, 0), -1);  // contended
      ASSERT_EQ(NLIBCFileUnlock(kPw | kHost), 0);
      ASSERT_EQ(NLIBCFileUnlock(kHost), 0);
    }
    // With 200 rounds, even one descriptor lost per round would show in this count.
    EXPECT_EQ(LockDescriptors(), before);
    EXPECT_EQ(before, 0);
  });
}

}  // namespace
