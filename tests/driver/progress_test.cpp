// Progress file, locked in-place writes, update log and the shell helpers of the driver.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sim/sandbox.h"
#include "updater/progress.h"
#include "updater/updater_util.h"

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

sim::Scenario Plain() { return sim::Scenario{}; }

// A child process that holds an exclusive flock on path until it is told to let go.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(release_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release_[1]);
      const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
      const char ok = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? '1' : '0';
      (void)!write(ready[1], &ok, 1);
      char c;
      (void)!read(release_[0], &c, 1);
      _exit(0);
    }
    close(ready[1]);
    close(release_[0]);
    char ok = '0';
    locked_ = read(ready[0], &ok, 1) == 1 && ok == '1';
    close(ready[0]);
  }
  ~LockHolder() {
    if (pid_ > 0) {
      close(release_[1]);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
  bool locked_ = false;
};

TEST(ProgressFile, RecordsOverwriteInPlaceWithoutTruncating) {
  sim::RunInSandbox(Plain(), [] {
    struct Step {
      char letter;
      int value;
      std::string fileAfter;
    };
    const std::vector<Step> steps = {
        {'C', 150, "C:100:      "},   // the first record creates the file; values above 100 are 100
        {'R', 0, "R:0:        "},     // shorter record: the older tail stays (12 bytes)
        {'A', -21, "A:-21:      "},   // negative values are written as they are
        {'P', 5, "P:5:        "},
    };
    ASSERT_FALSE(std::filesystem::exists(kProgressPath));
    ino_t inode = 0;
    for (const auto& s : steps) {
      UPDTProgressSet(s.letter, s.value);
      EXPECT_EQ(Slurp(kProgressPath), s.fileAfter) << s.letter << s.value;
      struct stat st {};
      ASSERT_EQ(stat(kProgressPath, &st), 0);
      if (inode != 0) {
        EXPECT_EQ(st.st_ino, inode) << "the file was replaced, not overwritten";
      }
      inode = st.st_ino;
    }
  });
}

TEST(ProgressFile, RecordIsDroppedWhileAnotherProcessHoldsTheLock) {
  sim::RunInSandbox(Plain(), [] {
    UPDTProgressSet('A', 10);
    {
      LockHolder holder(kProgressPath);
      ASSERT_TRUE(holder.locked());
      UPDTProgressSet('P', 40);  // returns after its retries; the record is lost
      EXPECT_EQ(Slurp(kProgressPath), "A:10:      ");
      EXPECT_EQ(UPDTFileWriteLocked(kProgressPath, "X", 0), -2);
      EXPECT_EQ(UPDTFileWriteLocked(kProgressPath, "X", 1), -2);
    }
    UPDTProgressSet('P', 60);
    EXPECT_EQ(Slurp(kProgressPath), "P:60:      ");
  });
}

TEST(ProgressFile, SymbolicLinkAtTheProgressPathIsNotFollowed) {
  sim::RunInSandbox(Plain(), [] {
    {
      std::ofstream("/tmp/victim") << "precious";
    }
    ASSERT_EQ(symlink("/tmp/victim", kProgressPath), 0);
    EXPECT_EQ(UPDTFileWriteLocked(kProgressPath, "A:10:      ", 1), -1);
    UPDTProgressSet('A', 10);
    EXPECT_EQ(Slurp("/tmp/victim"), "precious");
  });
}

TEST(ProgressFile, WriteLockedFailsWhenTheFileCannotBeCreated) {
  EXPECT_EQ(UPDTFileWriteLocked("no-such-dir-for-progress/file", "x", 1), -1);
}

TEST(UpdateLog, LinesCarryALocalTimeStampAndATab) {
  sim::RunInSandbox(Plain(), [] {
    UPDTLog("Start of the update...");
    UPDTLog(nullptr);
    UPDTLog("second");
    const std::string log = Slurp(kUpdateLogPath);
    const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\tStart of the update\.\.\.\n)"
                          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\tsecond\n)");
    EXPECT_TRUE(std::regex_match(log, line)) << log;
  });
}

TEST(ShellHelpers, ExecuteReportsTheCommandsExitCode) {
  EXPECT_EQ(UPDTExecute(nullptr), -1);
  EXPECT_EQ(UPDTExecute("true"), 0);
  EXPECT_EQ(UPDTExecute("exit 3"), -1);
  EXPECT_EQ(UPDTExecute("kill -9 $$"), -1);  // a killed command is no success
}

TEST(ShellHelpers, UmountReturnsUmountsExitCode) {
  sim::RunInSandbox(Plain(), [] {
    for (const std::string dir : {"/tmp/mnt", "/tmp/q'; : > injected; '"}) {
      SCOPED_TRACE(dir);
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      ASSERT_EQ(mount("none", dir.c_str(), "tmpfs", 0, nullptr), 0);
      EXPECT_EQ(UPDTUmount(dir.c_str()), 0);
      EXPECT_NE(UPDTUmount(dir.c_str()), 0);  // no longer mounted
    }
    EXPECT_FALSE(std::filesystem::exists("injected"));
  });
}

}  // namespace
