// Progress file, locked in-place writes, update log and the shell helpers of the driver.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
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

// True when line is "YYYY/MM/DD hh:mm:ss", a tab and text.
bool IsLogLine(std::string_view line, std::string_view text) {
  constexpr std::string_view kStamp = "dddd/dd/dd dd:dd:dd";
  if (line.size() != kStamp.size() + 1 + text.size()) return false;
  for (size_t i = 0; i < kStamp.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kStamp[i] == 'd' ? !digit : line[i] != kStamp[i]) return false;
  }
  return line[kStamp.size()] == '\t' && line.substr(kStamp.size() + 1) == text;
}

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

// A hard link planted at the progress path (any user can make one where the host allows links
// to other users' files) would take the record into the file it names: never written in place.
TEST(ProgressFile, HardLinkAtTheProgressPathIsNotWritten) {
  sim::RunInSandbox(Plain(), [] {
    ASSERT_EQ(mkdir("/tmp/ha", 0755), 0);
    {
      std::ofstream("/tmp/ha/ha_node_status") << "node1=online\n";
    }
    ASSERT_EQ(link("/tmp/ha/ha_node_status", kProgressPath), 0);
    EXPECT_EQ(UPDTFileWriteLocked(kProgressPath, "A:10:      ", 1), -1);
    UPDTProgressSet('A', 10);
    EXPECT_EQ(Slurp("/tmp/ha/ha_node_status"), "node1=online\n");
  });
}

TEST(ProgressFile, OnlyARegularFileIsWritten) {
  // A FIFO would block the open (or take the records); a directory cannot take them. The record
  // replaces whatever was planted by root's own file.
  sim::RunInSandbox(Plain(), [] {
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(fifo ? "fifo" : "directory");
      ASSERT_EQ(fifo ? mkfifo(kProgressPath, 0666) : mkdir(kProgressPath, 0777), 0);
      if (!fifo) {
        std::ofstream("/tmp/update.progress/inside") << "x";
      }
      EXPECT_EQ(UPDTFileWriteLocked(kProgressPath, "A:10:      ", 1), -1);
      UPDTProgressSet('A', 10);
      struct stat st {};
      ASSERT_EQ(lstat(kProgressPath, &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(Slurp(kProgressPath), "A:10:      ");
      ASSERT_EQ(remove(kProgressPath), 0);
    }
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
    const auto firstEnd = log.find('\n');
    ASSERT_NE(firstEnd, std::string::npos) << log;
    ASSERT_EQ(log.back(), '\n') << log;
    const std::string_view all(log);
    EXPECT_TRUE(IsLogLine(all.substr(0, firstEnd), "Start of the update...")) << log;
    EXPECT_TRUE(IsLogLine(all.substr(firstEnd + 1, log.size() - firstEnd - 2), "second")) << log;
  });
}

TEST(ShellHelpers, ExecuteReportsTheCommandsExitCode) {
  // In the appliance: the failures are logged, and its syslog is the one that receives them.
  sim::RunInSandbox(Plain(), [](sim::Sandbox& box) {
    EXPECT_EQ(UPDTExecute(nullptr), -1);
    EXPECT_EQ(UPDTExecute("true"), 0);
    EXPECT_EQ(UPDTExecute("exit 3"), -1);
    EXPECT_EQ(UPDTExecute("kill -9 $$"), -1);  // a killed command is no success
    std::vector<std::string> failures;
    for (const auto& r : box.Syslog()) {
      if (r.text.find("failed to execute cmd=") != std::string::npos) failures.push_back(r.text);
    }
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_NE(failures[0].find("UPDTExecute("), std::string::npos) << failures[0];
    EXPECT_NE(failures[0].find("): failed to execute cmd=[exit 3], ret = 3"), std::string::npos) << failures[0];
    EXPECT_NE(failures[1].find("): failed to execute cmd=[kill -9 $$], ret = -1"), std::string::npos) << failures[1];
  });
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
