// The decompression child at work: the archive arrives through a FIFO in four parts, so xz
// (the real one) works for a known time. Progress during it, as a second process watching the
// progress file like the user interface sees it; the end of the child noticed at once; and a
// child killed by a signal.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lib/core/posix/fd.h"
#include "tests/install/install_fixture.h"
#include "updater/driver_state.h"
#include "updater/install/install.h"

namespace install_test {
namespace {

std::int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void SleepMs(int ms) {
  timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&t, &t) != 0) {
  }
}

bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, data, len);
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Modification time of the progress file in ns (0 while there is none): every record written,
// even one equal to the last, changes it.
std::int64_t ProgressStamp() {
  struct stat st {};
  if (stat("/tmp/update.progress", &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Waits for the next progress record after `since` (false after 5 s without one).
bool NextRecord(std::int64_t* since) {
  for (int i = 0; i < 2500; ++i) {
    const std::int64_t now = ProgressStamp();
    if (now != *since) {
      *since = now;
      return true;
    }
    SleepMs(2);
  }
  return false;
}

// Child process: feeds the archive into the FIFO in step with the once-a-second records: a
// quarter at once, a quarter 150 ms after each of the next three records (the last one short of
// the stream's final 64 bytes), and those bytes 200 ms after one more record. Then it closes
// the FIFO, which ends xz, and reports the time of the close on report_fd. A loop that slept
// out its tick would see the end only with the next record, 800 ms later.
[[noreturn]] void Feed(const std::string& fifo, const std::string& archive, int report_fd) {
  signal(SIGPIPE, SIG_IGN);
  int fd = -1;
  for (int i = 0; i < 4000 && fd < 0; ++i) {  // until the reader (xz) has opened it
    fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) SleepMs(5);
  }
  if (fd < 0) _exit(1);
  fcntl(fd, F_SETFL, 0);
  std::int64_t stamp = ProgressStamp();
  const size_t tail = 64, part = (archive.size() - tail) / 4;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) {
      if (!NextRecord(&stamp)) _exit(1);
      SleepMs(i < 4 ? 150 : 200);
    }
    const size_t begin = part * static_cast<size_t>(i);
    const size_t end = i == 4 ? archive.size() : i == 3 ? archive.size() - tail : begin + part;
    if (!WriteAll(fd, archive.data() + begin, end - begin)) _exit(1);
  }
  close(fd);
  const std::int64_t closed = NowNs();
  (void)!write(report_fd, &closed, sizeof closed);
  _exit(0);
}

// Child process: reads the progress file every 5 ms under a shared lock and writes each
// record that differs from the one before to out_fd, until stop_fd reports end of file.
[[noreturn]] void Watch(int out_fd, int stop_fd) {
  std::string last;
  for (;;) {
    pollfd p{stop_fd, POLLIN, 0};
    const bool stop = poll(&p, 1, 5) > 0;
    const int fd = open("/tmp/update.progress", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[32];
      flock(fd, LOCK_SH);
      const ssize_t n = pread(fd, buf, sizeof buf, 0);
      flock(fd, LOCK_UN);
      close(fd);
      if (n > 0 && std::string(buf, static_cast<size_t>(n)) != last) {
        last.assign(buf, static_cast<size_t>(n));
        const std::string line = last + "\n";
        (void)WriteAll(out_fd, line.data(), line.size());
      }
    }
    if (stop) _exit(0);
  }
}

std::string ReadAll(int fd) {
  std::string data;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
  return data;
}

// The checksum tool answers at once here: what follows the child's end is then only the
// program's own work.
sim::Scenario QuickChecksumAppliance() {
  sim::Scenario s = InstallAppliance();
  SetChecksumTool(s, sim::Stub{"/usr/bin/cksum", {0, "1234567890 4194304 NimbUpgrade.tar\n", ""}, {}, ""});
  return s;
}

// With an archive of one block (the single-threaded decoder) and one of many blocks (the
// threaded decoder, whose output comes in the same records).
void ExpectProgressDuringDecompression(const XzLayout& layout) {
  const std::string content = SystemContent(4 << 20);
  std::string error;
  auto box = sim::Sandbox::Create(QuickChecksumAppliance(), &error);
  ASSERT_TRUE(box) << error;
  MakeXz(*box, "/volume1/system.xz", content, layout);

  sim::RunInSandbox(*box, [&] {
    const std::string archive = cksum_test::ReadFile("/volume1/system.xz");
    ASSERT_GT(archive.size(), 4096u);
    const std::string fifo = kUpdateDir + "/hda1.tgz";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    int report[2], records[2], stop[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(records, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    const pid_t watcher = fork();
    ASSERT_GE(watcher, 0);
    if (watcher == 0) {
      for (const int fd : {report[0], report[1], records[0], stop[1]}) close(fd);
      Watch(records[1], stop[0]);
    }
    const pid_t feeder = fork();
    ASSERT_GE(feeder, 0);
    if (feeder == 0) {
      for (const int fd : {report[0], records[0], records[1], stop[0], stop[1]}) close(fd);
      Feed(fifo, archive, report[1]);
    }
    close(records[1]);
    close(report[1]);
    close(stop[0]);

    oxn::UpdaterState& st = oxn::State();
    st.updateDir = kUpdateDir;
    st.targetVolume = "/volume1";
    st.forceDecompress = true;
    st.patch.extractsize = static_cast<std::int64_t>(content.size() >> 10);
    ASSERT_EQ(chdir(kUpdateDir.c_str()), 0);
    const std::int64_t started = NowNs();
    EXPECT_EQ(UPDTInstallSystemArchive(), 0);
    const std::int64_t returned = NowNs();
    SleepMs(50);  // let the watcher see the last record
    close(stop[1]);

    std::int64_t closed = 0;
    EXPECT_EQ(read(report[0], &closed, sizeof closed), static_cast<ssize_t>(sizeof closed));
    const std::string seen = ReadAll(records[0]);
    int status = 0;
    EXPECT_EQ(waitpid(feeder, &status, 0), feeder);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(waitpid(watcher, &status, 0), watcher);

    EXPECT_EQ(cksum_test::ReadFile("/volume1/NimbUpgrade.tar"), content);
    std::vector<int> values;
    for (size_t pos = 0; pos < seen.size();) {
      const size_t eol = seen.find('\n', pos);
      const std::string rec = seen.substr(pos, eol - pos);
      pos = eol + 1;
      ASSERT_EQ(rec.substr(0, 2), "C:") << rec;
      values.push_back(std::stoi(rec.substr(2)));
    }
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), 70);
    int between = 0;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) {
        EXPECT_LE(values[i - 1], values[i]) << "progress went back";
      }
      between += values[i] > 0 && values[i] < 70;
    }
    EXPECT_GE(between, 2) << seen;  // at least two steps on the way, one a second

    // xz ends right after the last bytes; the run must see that within a fraction of the
    // one-second tick (a loop that slept out the tick would be 0.8 s late here).
    const double total = static_cast<double>(returned - started) / 1e9;
    const double late = static_cast<double>(returned - closed) / 1e9;
    std::printf("[ measured ] decompression %.3f s, from the archive's last byte to the end of the step %.3f s\n",
                total, late);
    EXPECT_GT(total, 3.0);
    EXPECT_LT(late, 0.6);
  });
}

TEST(InstallProgress, RisesDuringDecompressionAndTheEndIsSeenAtOnce) {
  SIM_REQUIRE_ROOT();
  for (const XzLayout& layout : {kOneBlock, kMultiBlock}) {
    SCOPED_TRACE(layout.Name());
    ExpectProgressDuringDecompression(layout);
  }
}

// Child process: finds the parent's other child that runs the same program (the decompression
// child, a fork of the parent; not this process, not `spare`, and not a program the parent
// starts, such as the probe of xz's version), lets it work for 300 ms and kills it.
[[noreturn]] void KillDecompressionChild(pid_t parent, pid_t spare) {
  char self[4096];
  const ssize_t selfLen = readlink("/proc/self/exe", self, sizeof self);
  if (selfLen <= 0) _exit(1);
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const oxn::UniqueDir proc(opendir("/proc"));
    while (proc) {
      const dirent* e = readdir(proc.get());
      if (e == nullptr) break;
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0 || pid == getpid() || pid == spare) continue;
      const std::string stat = cksum_test::ReadFile("/proc/" + std::string(e->d_name) + "/stat");
      const size_t close = stat.rfind(')');
      int ppid = 0;
      if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1) continue;
      if (ppid != parent) continue;
      char exe[4096];
      const ssize_t exeLen = readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), exe, sizeof exe);
      if (exeLen <= 0 || std::string_view(exe, static_cast<size_t>(exeLen)) !=
                             std::string_view(self, static_cast<size_t>(selfLen))) {
        continue;
      }
      SleepMs(300);
      // A fork of the parent caught before it ran its program has ended by now: look on.
      if (kill(pid, SIGKILL) == 0) _exit(0);
    }
    SleepMs(5);
  }
  _exit(1);
}

// A decompression child that is killed never reports an exit status: the installation fails
// at once instead of waiting for one.
TEST(InstallProgress, ChildEndedBySignalFailsTheInstallation) {
  SIM_REQUIRE_ROOT();
  std::string error;
  auto box = sim::Sandbox::Create(QuickChecksumAppliance(), &error);
  ASSERT_TRUE(box) << error;
  MakeXz(*box, "/volume1/system.xz", SystemContent(4 << 20));
  sim::RunInSandbox(*box, [&] {
    const std::string archive = cksum_test::ReadFile("/volume1/system.xz");
    const std::string fifo = kUpdateDir + "/hda1.tgz";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t feeder = fork();
    ASSERT_GE(feeder, 0);
    if (feeder == 0) Feed(fifo, archive, report[1]);
    close(report[1]);
    const pid_t parent = getpid();
    const pid_t killer = fork();
    ASSERT_GE(killer, 0);
    if (killer == 0) KillDecompressionChild(parent, feeder);

    oxn::UpdaterState& st = oxn::State();
    st.updateDir = kUpdateDir;
    st.targetVolume = "/volume1";
    st.forceDecompress = true;
    st.patch.extractsize = 4096;
    ASSERT_EQ(chdir(kUpdateDir.c_str()), 0);
    const std::int64_t started = NowNs();
    EXPECT_NE(UPDTInstallSystemArchive(), 0);
    const double took = static_cast<double>(NowNs() - started) / 1e9;
    int status = 0;
    EXPECT_EQ(waitpid(killer, &status, 0), killer);
    EXPECT_EQ(status, 0) << "the decompression child was not found and killed";
    EXPECT_LT(took, 2.0) << "the installation waited for the feed to end";
    EXPECT_TRUE(Logged(*box, "ended by signal 9"));
    EXPECT_FALSE(Logged(*box, "is written"));
    kill(feeder, SIGKILL);
    waitpid(feeder, &status, 0);
    close(report[0]);
  });
}

}  // namespace
}  // namespace install_test
