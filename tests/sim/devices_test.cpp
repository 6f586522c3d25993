// The sandbox's block devices and volumes, the sleep shim, set-up speed, and the proof that a
// sandbox leaves no mount, loop device or process behind: after its destructor, after its init
// was killed, and after the process that owned it was killed.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sim/internal.h"
#include "sim/sandbox.h"
#include "tests/sim/helpers.h"

namespace {

using sim::Scenario;
using sim_test::Make;
using Clock = std::chrono::steady_clock;

// Reads the whole file as the test process sees it, which is the host's mount namespace. A path
// that cannot be opened yields an empty string, so callers treat a missing file like an empty one.
std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Loop devices bound to an image of a sandbox made by process `owner`.
std::vector<std::string> LoopsOf(pid_t owner) {
  // The trailing dash keeps owners apart: for owner 1234 the token "oxn-sim-1234-" matches an
  // image path containing "oxn-sim-1234-" but not one containing "oxn-sim-12345-".
  const std::string token = "oxn-sim-" + std::to_string(owner) + "-";
  std::vector<std::string> loops;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block")) {
    const std::string name = entry.path().filename();
    // /sys/block also lists real disks and other block devices, which have no loop/backing_file.
    if (!name.starts_with("loop")) continue;
    // An unbound loop device has no backing_file, so ReadHost gives "" and the token never matches
    // it.
    const std::string backing = ReadHost(entry.path() / "loop" / "backing_file");
    // Each entry is kept as "name backing path" so that a failed comparison prints which device
    // and image survived. The path keeps sysfs's trailing newline.
    if (backing.find(token) != std::string::npos) loops.push_back(name + " " + backing);
  }
  return loops;
}

// A process counts as gone when its stat file can no longer be read (it was reaped) or its state
// is zombie. The state letter sits two characters after the last ')', and rfind is used because
// the command name can itself contain ')'. For "42 (sh) Z 1 …" the ')' is at index 6 and text[8]
// is 'Z'.
bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Polls pred every 10 ms and gives false once the limit has passed. pred is always evaluated at
// least once, so a condition that already holds returns true at once.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Two disk images plus /volume2 as an ext4 image give three loop devices. /volume1 has no ext4
// flag and needs none. The lifecycle tests count these three.
Scenario DiskScenario() {
  Scenario sc;
  sc.disks = {{"/dev/nimbboot2", "ext2", 16ull << 20, {{"/zImage", "kernel"}}},
              {"/dev/sda1", "ext4", 32ull << 20, {{"/etc.defaults/VERSION", "buildnumber=\"1\"\n"}}}};
  sc.volumes = {{"/volume1"}, {"/volume2", 32ull << 20, true}};
  return sc;
}

// The same checks run for ext2 and ext4 images, so reading a disk file does not depend on the
// filesystem type.
TEST(SandboxDisks, MountInsideAndReadDiskFileWhetherMountedOrNot) {
  SIM_REQUIRE_ROOT();
  for (const std::string fs : {"ext2", "ext4"}) {
    SCOPED_TRACE(fs);
    Scenario sc;
    sc.disks = {{"/dev/nimbboot2", fs, 16ull << 20, {{"/zImage", "kernel image"}, {"/dir/checksum.nimb", "1 2 x\n"}}}};
    auto sb = Make(sc);
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(sb->ReadDiskFile("/dev/nimbboot2", "/dir/checksum.nimb"), "1 2 x\n");
    // A missing file and an unknown device both give no value rather than an empty string.
    EXPECT_FALSE(sb->ReadDiskFile("/dev/nimbboot2", "/missing").has_value());
    EXPECT_FALSE(sb->ReadDiskFile("/dev/nimbboot9", "/zImage").has_value());

    // Mounted by a program inside (type detected by mount), changed without sync: the live
    // content is read.
    const auto r = sb->Run({"/bin/sh", "-c",
                            "mkdir -p /tmp/bootmnt && mount /dev/nimbboot2 /tmp/bootmnt && "
                            "cat /tmp/bootmnt/zImage && echo new > /tmp/bootmnt/rd.gz && "
                            "awk '$2 == \"/tmp/bootmnt\" {print \" \" $1 \" \" $3}' /proc/mounts"});
    EXPECT_EQ(r.status, 0) << r.err;
    // cat prints "kernel image" without a newline, and awk's leading space joins it. For ext2 the
    // output is "kernel image /dev/nimbboot2 ext2\n".
    EXPECT_EQ(r.out, "kernel image /dev/nimbboot2 " + fs + "\n");
    EXPECT_EQ(sb->ReadDiskFile("/dev/nimbboot2", "/rd.gz"), "new\n");
    // Reading did not disturb the appliance's mount.
    EXPECT_EQ(sb->Run({"/bin/cat", "/tmp/bootmnt/rd.gz"}).out, "new\n");
    // After unmounting, the write stays in the image and is still read from outside.
    ASSERT_EQ(sb->Run({"/bin/umount", "/tmp/bootmnt"}).status, 0);
    EXPECT_EQ(sb->ReadDiskFile("/dev/nimbboot2", "/rd.gz"), "new\n");
    // Mounted read-only inside.
    ASSERT_EQ(sb->Run({"/bin/mount", "-o", "ro", "/dev/nimbboot2", "/tmp/bootmnt"}).status, 0);
    // The read-only mount is left in place; sb is destroyed at the end of the iteration with it
    // still mounted.
    EXPECT_EQ(sb->ReadDiskFile("/dev/nimbboot2", "/zImage"), "kernel image");
  }
}

// /volume1 has no ext4 flag and must come out as a tmpfs of exactly 8 MiB. /volume2 is a 32 MiB
// ext4 image whose usable size is smaller by the filesystem's own metadata.
TEST(SandboxVolumes, SizeLimitedTmpfsAndExt4Image) {
  SIM_REQUIRE_ROOT();
  Scenario sc;
  sc.update_dir = "/volume2/upd@te";  // the sanitizer build's program alone outgrows /volume1
  sc.volumes = {{"/volume1", 8ull << 20}, {"/volume2", 32ull << 20, true}};
  auto sb = Make(sc);
  ASSERT_NE(sb, nullptr);
  // statvfs has to run inside the sandbox's mount namespace to see the appliance's volumes, not
  // the host's.
  sim::RunInSandbox(*sb, [] {
    struct statvfs vfs {};
    ASSERT_EQ(statvfs("/volume1", &vfs), 0);
    EXPECT_EQ(static_cast<unsigned long long>(vfs.f_blocks) * vfs.f_frsize, 8ull << 20);
    ASSERT_EQ(statvfs("/volume2", &vfs), 0);
    // Only a range is checked for ext4, because its reported block count excludes space taken by
    // the filesystem itself.
    EXPECT_GT(static_cast<unsigned long long>(vfs.f_blocks) * vfs.f_frsize, 16ull << 20);
    EXPECT_LE(static_cast<unsigned long long>(vfs.f_blocks) * vfs.f_frsize, 32ull << 20);
  });
  const auto r = sb->Run({"/bin/sh", "-c",
                          "awk '$2 ~ /^\\/volume/ {print $2, $3}' /proc/mounts; "
                          "head -c 9000000 /dev/zero > /volume1/big 2>/dev/null || echo full"});
  EXPECT_EQ(r.out, "/volume1 tmpfs\n/volume2 ext4\nfull\n");
  // The updater is installed under update_dir, here on the larger ext4 volume.
  EXPECT_TRUE(sb->Exists("/volume2/upd@te/updater"));
}

// Each case bounds wall time. At scale 0.01 a 5 s sleep should take about 50 ms; the lower bound
// of 40 ms allows timer slack, and 2000 ms stays well below the unscaled 5 s. The scale-1.0 case
// checks that 0.4 s is slept in full.
TEST(SandboxSleep, ProgramsSleepScaledTime) {
  SIM_REQUIRE_ROOT();
  struct Case {
    double scale;
    std::vector<std::string> argv;
    std::chrono::milliseconds at_least, below;
  } cases[] = {
      {0.01, {"/bin/sleep", "5"}, std::chrono::milliseconds(40), std::chrono::milliseconds(2000)},
      {0.01, {"/usr/bin/python3", "-c", "import time; time.sleep(5)"}, std::chrono::milliseconds(40),
       std::chrono::milliseconds(2000)},
      {1.0, {"/bin/sleep", "0.4"}, std::chrono::milliseconds(400), std::chrono::milliseconds(5000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    Scenario sc;
    sc.sleep_scale = c.scale;
    auto sb = Make(sc);
    ASSERT_NE(sb, nullptr);
    const auto start = Clock::now();
    const auto r = sb->Run(c.argv);
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(elapsed, c.at_least);
    EXPECT_LT(elapsed, c.below);
  }
}

// The shim is loaded directly inside the sandbox so that each of its four sleep functions can be
// called on its own. Every call asks for 2 s, which at 0.02 should take about 40 ms.
TEST(SandboxSleep, ShimScalesEveryEntryPoint) {
  SIM_REQUIRE_ROOT();
  sim::RunInSandbox(Scenario{}, [] {
    // The scale is set in the environment before the shim is loaded and before any call is made.
    setenv(sim::kSleepScaleVar, "0.02", 1);
    void* shim = dlopen(sim::kShimPath, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(shim, nullptr) << dlerror();
    auto* sleep_fn = reinterpret_cast<unsigned (*)(unsigned)>(dlsym(shim, "sleep"));
    auto* usleep_fn = reinterpret_cast<int (*)(useconds_t)>(dlsym(shim, "usleep"));
    auto* nanosleep_fn = reinterpret_cast<int (*)(const timespec*, timespec*)>(dlsym(shim, "nanosleep"));
    auto* clock_fn =
        reinterpret_cast<int (*)(clockid_t, int, const timespec*, timespec*)>(dlsym(shim, "clock_nanosleep"));
    ASSERT_TRUE(sleep_fn && usleep_fn && nanosleep_fn && clock_fn);
    const timespec two{2, 0};
    timespec until;
    // The absolute deadline is fixed once, before the loop, two seconds ahead on the monotonic
    // clock.
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += 2;
    const std::function<int()> calls[] = {
        [&] { return static_cast<int>(sleep_fn(2)); },
        [&] { return usleep_fn(2000000); },
        [&] { return nanosleep_fn(&two, nullptr); },
        [&] { return clock_fn(CLOCK_MONOTONIC, 0, &two, nullptr); },
        [&] { return clock_fn(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr); },
    };
    for (size_t i = 0; i < std::size(calls); ++i) {
      SCOPED_TRACE(i);
      const auto start = Clock::now();
      EXPECT_EQ(calls[i](), 0);
      const auto elapsed = Clock::now() - start;
      // 38 ms leaves 2 ms of slack under 2 s × 0.02. The absolute-deadline call (index 4) gets no
      // lower bound, only the 1000 ms ceiling shared by all.
      EXPECT_GE(elapsed, std::chrono::milliseconds(i == 4 ? 0 : 38));  // 2 s x 0.02
      EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
    }
    // A tv_nsec of a full second is out of range, so nanosleep must fail with EINVAL as the POSIX
    // call does, not sleep.
    timespec bad{0, 1000000000L};
    EXPECT_EQ(nanosleep_fn(&bad, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    dlclose(shim);
  });
}

// Five set-ups are sorted; index 2 is the median and index 4 the maximum. Only the median is held
// to 500 ms, so one slow run does not fail the test.
TEST(SandboxLifecycle, SetupWithoutLoopDevicesIsFast) {
  SIM_REQUIRE_ROOT();
  Scenario sc;
  sc.files = {{"/etc.defaults/VERSION", "x"}};
  sc.stubs = {{"/usr/nimb/bin/nimbpkg"}};
  std::vector<long long> ms;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    auto sb = Make(sc);
    ASSERT_NE(sb, nullptr);
    ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("sandbox set-up without loop devices: median %lld ms, max %lld ms\n", ms[2], ms[4]);
  EXPECT_LT(ms[2], 500);
}

TEST(SandboxLifecycle, NothingLeftAfterTeardown) {
  SIM_REQUIRE_ROOT();
  // Mounts made inside the sandbox live in its own mount namespace, so the host's mountinfo must
  // match this snapshot throughout.
  const std::string mounts_before = ReadHost("/proc/self/mountinfo");
  auto sb = Make(DiskScenario());
  ASSERT_NE(sb, nullptr);
  ASSERT_EQ(sb->Run({"/bin/sh", "-c", "mkdir /tmp/b && mount /dev/nimbboot2 /tmp/b && mount /dev/sda1 /mnt"}).status, 0);
  // Three loop devices: the two disk images and the /volume2 ext4 image.
  EXPECT_EQ(LoopsOf(getpid()).size(), 3u);
  EXPECT_EQ(ReadHost("/proc/self/mountinfo"), mounts_before);  // never visible on the host
  // The init pid is read before reset, because sb no longer exists afterwards.
  const pid_t init = sb->InitPid();
  sb.reset();
  EXPECT_EQ(LoopsOf(getpid()), std::vector<std::string>{});
  EXPECT_EQ(ReadHost("/proc/self/mountinfo"), mounts_before);
  // init may take a moment to be reaped after the destructor returns, hence the wait.
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(init); }));
}

TEST(SandboxLifecycle, NothingLeftWhenInitIsKilled) {
  SIM_REQUIRE_ROOT();
  auto sb = Make(DiskScenario());
  ASSERT_NE(sb, nullptr);
  // The background sleep keeps a process and a mount alive inside, so init's death leaves work
  // behind for the destructor.
  ASSERT_EQ(sb->Run({"/bin/sh", "-c", "mount /dev/sda1 /mnt && sleep 1000 &"}).status, 0);
  ASSERT_EQ(kill(sb->InitPid(), SIGKILL), 0);
  // sb is still alive here, so InitPid() keeps returning the pid of the killed init.
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(sb->InitPid()); }));
  sb.reset();
  // Even with init already dead, destroying the handle must release all three loop devices.
  EXPECT_EQ(LoopsOf(getpid()), std::vector<std::string>{});
}

TEST(SandboxLifecycle, NothingLeftWhenTheOwningProcessIsKilled) {
  SIM_REQUIRE_ROOT();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Buffered stdio output is flushed before fork so that the child does not write it a second
  // time.
  std::fflush(nullptr);
  const pid_t owner = fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    // Stands in for a test process that dies with a live sandbox.
    close(fds[0]);
    std::string error;
    auto sb = sim::Sandbox::Create(DiskScenario(), &error);
    // _exit skips atexit handlers and gtest's own teardown in the child; status 1 tells nothing to
    // the parent, which only watches the pipe.
    if (!sb || sb->Run({"/bin/sh", "-c", "mount /dev/nimbboot2 /mnt"}).status != 0) _exit(1);
    const std::string pid = std::to_string(sb->InitPid());
    if (write(fds[1], pid.data(), pid.size()) < 0) _exit(1);
    close(fds[1]);
    // pause keeps the sandbox alive until SIGKILL arrives, so its destructor never runs.
    pause();
    _exit(0);
  }
  close(fds[1]);
  char buf[32] = {};
  // read blocks until the child writes the pid or closes its end. If the child exited early
  // without writing, n is 0 and the next assertion fails.
  const ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  ASSERT_GT(n, 0) << "the owner could not build its sandbox";
  const pid_t init = static_cast<pid_t>(std::atoi(buf));
  // Images are named by the pid of the process that created the sandbox, so the loops are looked
  // up by owner, not by getpid().
  EXPECT_EQ(LoopsOf(owner).size(), 3u);
  ASSERT_EQ(kill(owner, SIGKILL), 0);
  // Reaping the owner here makes sure it is fully dead before its loops are expected to go.
  ASSERT_EQ(waitpid(owner, nullptr, 0), owner);
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(init); }));
  // The streamed message is evaluated only when the expectation fails, which is when the list is
  // not empty.
  EXPECT_TRUE(WaitFor([&] { return LoopsOf(owner).empty(); })) << LoopsOf(owner).front();
}

}  // namespace
