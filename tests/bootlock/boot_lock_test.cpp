// Boot-device lock and mount inside a throwaway appliance: the semaphore, the install reference
// count, the mount at /tmp/bootmnt, and that no failure leaves the lock held.
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/core/bootlock/boot_lock.h"
#include "sim/sandbox.h"

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

sim::Scenario BootAppliance() {
  sim::Scenario s;
  s.kernel["nimb_install_flag"] = "0";
  sim::Disk boot2;
  boot2.dev_path = "/dev/nimbboot2";
  boot2.fs_type = "ext2";
  boot2.files["/zImage"] = "kernel image\n";
  s.disks.push_back(boot2);
  sim::Disk notBoot;
  notBoot.dev_path = "/dev/nimbboot1";
  notBoot.fs_type = "ext4";  // neither ext2 nor vfat as far as the boot mount is concerned
  s.disks.push_back(notBoot);
  return s;
}

// Value of the boot semaphore, or -1 when the set does not exist.
int SemValue() {
  const int id = semget(kBootSemKey, 1, 0);
  return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

bool IsMountPoint(const char* path) {
  struct stat a {}, b {};
  const std::string parent = std::string(path) + "/..";
  return stat(path, &a) == 0 && stat(parent.c_str(), &b) == 0 && a.st_dev != b.st_dev;
}

// How many mounts /proc/mounts lists at path.
int MountsAt(const std::string& path) {
  std::istringstream mounts(Slurp("/proc/mounts"));
  int n = 0;
  for (std::string line; std::getline(mounts, line);) n += line.find(" " + path + " ") != std::string::npos;
  return n;
}

bool Logged(sim::Sandbox& box, const std::string& text) {
  for (const auto& r : box.Syslog()) {
    if (r.text.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(BootLock, MountHoldsTheLockAndUnmountGivesItBack) {
  sim::RunInSandbox(BootAppliance(), [] {
    EXPECT_EQ(SemValue(), -1);  // the first user creates the semaphore
    ASSERT_EQ(NIMBBoot2Mount(), 0);
    EXPECT_EQ(SemValue(), 0);
    EXPECT_EQ(Slurp(kInstallFlagPath), "1");
    EXPECT_EQ(Slurp("/tmp/bootmnt/zImage"), "kernel image\n");

    EXPECT_EQ(NIMBBoot2Umount(), 0);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(Slurp(kInstallFlagPath), "0");
    EXPECT_FALSE(IsMountPoint(kBootMountPoint));

    ASSERT_EQ(NIMBBootDevMountSet(nullptr, 1), 0);  // null means boot partition 2
    EXPECT_TRUE(std::filesystem::exists("/tmp/bootmnt/zImage"));
    EXPECT_EQ(NIMBBootDevMountSet(nullptr, 0), 0);
    EXPECT_EQ(NIMBBootDevMountSet(nullptr, 0), 0);  // unmounting twice still returns 0
  });
}

TEST(BootLock, FailedMountsReleaseTheLock) {
  sim::RunInSandbox(BootAppliance(), [](sim::Sandbox& box) {
    // Neither ext2 nor vfat.
    EXPECT_EQ(NIMBBoot1Mount(), -1);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_TRUE(Logged(box, "failed to mount boot device /dev/nimbboot1 /tmp/bootmnt (errno:"));
    EXPECT_FALSE(IsMountPoint(kBootMountPoint));

    // No device at all.
    EXPECT_EQ(NIMBBootDevMountSet("/dev/missing", 1), -1);
    EXPECT_EQ(SemValue(), 1);
  });
}

TEST(BootLock, LockSerialisesProcesses) {
  sim::RunInSandbox(BootAppliance(), [] {
    ASSERT_EQ(NIMBBootLock(), 1);
    const pid_t child = fork();
    if (child == 0) {
      // Blocks until the parent lets go, then takes and releases the lock itself.
      const int locked = NIMBBootLock();
      const int unlocked = NIMBBootUnlock();
      _exit(locked == 1 && unlocked == 1 ? 0 : 1);
    }
    usleep(200 * 1000);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the child got the lock while it was held";
    EXPECT_EQ(NIMBBootUnlock(), 1);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(SemValue(), 1);
  });
}

TEST(BootLock, HolderThatDiesGivesTheSemaphoreBack) {
  sim::RunInSandbox(BootAppliance(), [] {
    const pid_t child = fork();
    if (child == 0) _exit(NIMBBootLock() == 1 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(SemValue(), 1);                  // undone by the kernel
    EXPECT_EQ(Slurp(kInstallFlagPath), "1");  // the count is not restored
  });
}

TEST(BootLock, MissingInstallFlagFailsTheLockAndReleasesTheSemaphore) {
  auto s = BootAppliance();
  s.kernel.clear();
  sim::RunInSandbox(s, [] {
    EXPECT_EQ(NIMBBoot2Mount(), -1);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_FALSE(IsMountPoint(kBootMountPoint));
  });
}

// A killed run left boot partition 2 mounted at the mount point (and the count raised). With the
// semaphore held nobody else uses it: the stale mount goes and the partition is mounted afresh,
// once; the unmount then leaves nothing mounted.
TEST(BootLock, StaleMountOfAKilledRunIsReplaced) {
  sim::RunInSandbox(BootAppliance(), [](sim::Sandbox& box) {
    ASSERT_EQ(mkdir(kBootMountPoint, 0755), 0);
    ASSERT_EQ(mount(kBootDevice2, kBootMountPoint, "ext2", 0, nullptr), 0);
    ASSERT_TRUE(std::ofstream(kInstallFlagPath) << "1");
    ASSERT_EQ(NIMBBoot2Mount(), 0);
    EXPECT_TRUE(Logged(box, "unmounted the stale mount of /dev/nimbboot2 at /tmp/bootmnt"));
    EXPECT_EQ(MountsAt(kBootMountPoint), 1);
    EXPECT_EQ(Slurp("/tmp/bootmnt/zImage"), "kernel image\n");
    EXPECT_EQ(SemValue(), 0);
    EXPECT_EQ(NIMBBootMounted(), 1);
    EXPECT_EQ(NIMBBoot2Umount(), 0);
    EXPECT_EQ(MountsAt(kBootMountPoint), 0);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(Slurp(kInstallFlagPath), "0");
  });
}

// What a local user plants at the mount point is removed (never followed, never mounted on) and
// a directory of root's own takes its place; what the plant pointed to stays as it was.
TEST(BootLock, PlantedObjectAtTheMountPointIsReplacedByRootsOwnDirectory) {
  struct Case {
    const char* name;
    const char* plant;  // shell, run as nobody
  };
  const Case cases[] = {
      {"symbolic link", "ln -s /tmp/elsewhere /tmp/bootmnt"},
      {"regular file", "echo x > /tmp/bootmnt"},
      {"FIFO", "mkfifo /tmp/bootmnt"},
      {"another user's directory", "mkdir -m 0755 /tmp/bootmnt && echo theirs > /tmp/bootmnt/f"},
      {"directory open to all", "mkdir -m 0777 /tmp/bootmnt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::RunInSandbox(BootAppliance(), [&](sim::Sandbox& box) {
      ASSERT_EQ(mkdir("/tmp/elsewhere", 0777), 0);
      ASSERT_EQ(chmod("/tmp/elsewhere", 0777), 0);
      ASSERT_EQ(box.Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                         c.plant}).status, 0);
      ASSERT_EQ(NIMBBoot2Mount(), 0);
      struct stat st {};
      ASSERT_EQ(lstat(kBootMountPoint, &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(Slurp("/tmp/bootmnt/zImage"), "kernel image\n");
      EXPECT_FALSE(IsMountPoint("/tmp/elsewhere"));
      EXPECT_EQ(NIMBBoot2Umount(), 0);
      ASSERT_EQ(lstat(kBootMountPoint, &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 022, 0u);
      EXPECT_TRUE(std::filesystem::is_empty("/tmp/elsewhere"));
      EXPECT_EQ(MountsAt(kBootMountPoint), 0);
      EXPECT_EQ(SemValue(), 1);
    });
  }
}

// The release acts only for the process that holds the lock from its own mount: a release
// without one (never mounted, mount failed, a forked child of the holder) leaves another
// program's mount at /tmp/bootmnt, the semaphore and the reference count alone.
TEST(BootLock, ReleaseWithoutOwnMountChangesNothing) {
  sim::RunInSandbox(BootAppliance(), [] {
    int id = -1;
    ASSERT_EQ(NIMBBootSemGet(&id), 1);
    ASSERT_EQ(mkdir(kBootMountPoint, 0755), 0);
    ASSERT_EQ(mount("other", kBootMountPoint, "tmpfs", 0, nullptr), 0);
    ASSERT_TRUE(std::ofstream("/tmp/bootmnt/theirs").good());
    const auto untouched = [] {
      EXPECT_TRUE(std::filesystem::exists("/tmp/bootmnt/theirs"));
      EXPECT_EQ(SemValue(), 1);
      EXPECT_EQ(Slurp(kInstallFlagPath), "0");
    };

    EXPECT_EQ(NIMBBoot2Umount(), 0);  // never mounted
    EXPECT_EQ(NIMBBoot1Umount(), 0);
    untouched();
    EXPECT_EQ(NIMBBoot1Mount(), -1);  // not a boot filesystem: the mount fails
    EXPECT_EQ(NIMBBoot1Umount(), 0);
    untouched();

    // Our own mount (stacked over theirs) is released once, then theirs is back.
    ASSERT_EQ(NIMBBoot2Mount(), 0);
    EXPECT_TRUE(std::filesystem::exists("/tmp/bootmnt/zImage"));
    const pid_t child = fork();
    if (child == 0) _exit(NIMBBoot2Umount() == 0 && std::filesystem::exists("/tmp/bootmnt/zImage") ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a forked child released the parent's mount";
    EXPECT_EQ(SemValue(), 0);
    EXPECT_EQ(NIMBBoot2Umount(), 0);
    untouched();
    EXPECT_EQ(NIMBBoot2Umount(), 0);
    untouched();
    ASSERT_EQ(umount(kBootMountPoint), 0);
  });
}

}  // namespace
