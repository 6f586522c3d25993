// Boot-device lock and mount: the boot semaphore, the install reference count, and mounting a
// boot partition at "/tmp/bootmnt" under the lock.
#include "lib/core/bootlock/boot_lock.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "lib/core/error/error.h"
#include "lib/core/posix/fd.h"
#include "lib/core/proc/proc.h"

// This module's records carry "<module>(<line>): " instead of "<module>:<line> ".
#define BOOT_LOG(format, ...) \
  ::oxn::LogWrite(LOG_ERR, "%s(%d): " format, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Process that holds the boot lock through its own successful mount (0: none). A release by a
// process that does not hold the lock would unmount another program's mount, lower a count it
// never raised and raise the semaphore above 1, letting two programs in at once. A forked child
// inherits this variable but not the lock (its semaphore undo list starts empty), hence the pid.
pid_t g_mount_holder = 0;

// Device number of the boot partition this process mounted at "/tmp/bootmnt" (0: none).
dev_t g_mounted_dev = 0;

// One operation on semaphore 0 with the undo flag, retried when a signal interrupts the wait.
bool SemAdd(int id, short delta) {
  sembuf op{0, delta, SEM_UNDO};
  int rc;
  do {
    rc = semop(id, &op, 1);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  oxn::LogWrite(LOG_ERR, "semop fail semid %d errno %d\n", id, errno);
  return false;
}

// Takes semaphore 0 (undo flag), waiting at most kBootLockWaitSeconds in all: the semaphore is
// open to every local user, and one that holds it must not stop the update for ever.
bool SemTake(int id) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(kBootLockWaitSeconds);
  sembuf op{0, -1, SEM_UNDO};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      BOOT_LOG("boot lock busy");
      return false;
    }
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(left.count() / 1000000000);
    wait.tv_nsec = static_cast<long>(left.count() % 1000000000);
    if (semtimedop(id, &op, 1, &wait) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      BOOT_LOG("boot lock busy");
      return false;
    }
    oxn::LogWrite(LOG_ERR, "semop fail semid %d errno %d\n", id, errno);
    return false;
  }
}

// The device number of a boot device node (its st_rdev), or 0.
dev_t DeviceNumber(const char* device) {
  struct stat st {};
  if (stat(device, &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
  return st.st_rdev;
}

// True when path is a directory on another filesystem than its parent directory: a mount point.
bool IsMountPoint(const char* path, const struct stat& st) {
  const std::string parent = std::string(path) + "/..";
  struct stat up {};
  return stat(parent.c_str(), &up) == 0 && up.st_dev != st.st_dev;
}

// With the boot semaphore held no other program uses the boot partitions: a boot partition still
// mounted at the mount point was left by a run that was killed before its unmount. It is
// unmounted so that this run can mount afresh.
void ClearStaleMount(const char* mountPoint) {
  for (int i = 0; i < 8; ++i) {  // a few stacked mounts at most
    struct stat st {};
    if (lstat(mountPoint, &st) != 0 || !S_ISDIR(st.st_mode) || !IsMountPoint(mountPoint, st)) return;
    const char* stale = nullptr;
    for (const char* device : {kBootDevice1, kBootDevice2}) {
      const dev_t number = DeviceNumber(device);
      if (number != 0 && number == st.st_dev) stale = device;
    }
    if (stale == nullptr) return;  // another program's mount: left alone
    if (umount2(mountPoint, UMOUNT_NOFOLLOW) != 0) {
      BOOT_LOG("failed to unmount the stale mount of %s at %s (errno:%d)", stale, mountPoint, errno);
      return;
    }
    BOOT_LOG("unmounted the stale mount of %s at %s left by an earlier run", stale, mountPoint);
  }
}

// Detaches every mount of the device (by device number) wherever it now is: the mount just made
// when the mount point no longer leads to it (the lock is held, so no other program has one).
void UnmountDevice(dev_t number) {
  if (number == 0) return;
  std::FILE* info = std::fopen("/proc/self/mountinfo", "re");
  if (info == nullptr) return;
  const std::string wanted = std::to_string(major(number)) + ":" + std::to_string(minor(number));
  char* line = nullptr;
  size_t capacity = 0;
  while (getline(&line, &capacity, info) > 0) {
    char id[32], parent[32], devno[64], root[4096], point[4096];
    if (std::sscanf(line, "%31s %31s %63s %4095s %4095s", id, parent, devno, root, point) != 5 || wanted != devno) {
      continue;
    }
    std::string path;  // the kernel writes blanks, tabs, newlines and backslashes as \ooo
    for (const char* p = point; *p != '\0'; ++p) {
      if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' && p[3] <= '7') {
        path += static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
        p += 3;
      } else {
        path += *p;
      }
    }
    if (umount2(path.c_str(), UMOUNT_NOFOLLOW | MNT_DETACH) != 0) {
      BOOT_LOG("failed to unmount %s (errno:%d)", path.c_str(), errno);
    }
  }
  std::free(line);
  std::fclose(info);
}

// The mount point lives in the shared /tmp: only a directory of root's own that no one else may
// write to (or a mount point, which only root can make) is used. Anything else there (a link, a
// file, a FIFO, another user's directory) is removed and a directory made afresh; in the sticky
// /tmp no other user can then remove or rename it. Returns an O_PATH handle of the directory.
oxn::UniqueFd OwnMountPoint(const char* mountPoint) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st {};
    if (lstat(mountPoint, &st) != 0) {
      if (errno != ENOENT) break;
      if (mkdir(mountPoint, 0755) != 0 && errno != EEXIST) break;
      continue;
    }
    const bool ours = S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (ours || (S_ISDIR(st.st_mode) && IsMountPoint(mountPoint, st))) {
      oxn::UniqueFd dir(open(mountPoint, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
      struct stat opened {};
      if (dir && fstat(dir.get(), &opened) == 0 && opened.st_ino == st.st_ino && opened.st_dev == st.st_dev) {
        return dir;
      }
      continue;  // changed between the looks: look again
    }
    const int removed = S_ISDIR(st.st_mode)
                            ? NLIBCProcExeclQuiet("/bin/rm", "-rf", "--one-file-system", mountPoint)
                            : (unlink(mountPoint) == 0 || errno == ENOENT ? 0 : -1);
    BOOT_LOG("%s is not a directory of root's own: removed (result %d)", mountPoint, removed);
    if (removed != 0) break;
  }
  BOOT_LOG("failed to make the mount point %s", mountPoint);
  return oxn::UniqueFd();
}

// Writes one character to the install reference count; false (logged) on failure.
bool WriteInstallFlag(char value) {
  oxn::UniqueFd fd(open(kInstallFlagPath, O_RDWR | O_CLOEXEC));
  if (!fd) {
    BOOT_LOG("failed to open %s", kInstallFlagPath);
    return false;
  }
  if (NLIBCProcWrite(fd.get(), &value, 1) != 1) {
    if (value == '1') {
      BOOT_LOG("failed to inc refcnt on %s", kInstallFlagPath);
    } else {
      BOOT_LOG("failed to dec refcnt on %s", kInstallFlagPath);
    }
    return false;
  }
  return true;
}

}  // namespace

int NIMBBootSemGet(int* id) {
  if (id == nullptr) return 0;
  int sem = semget(kBootSemKey, 1, IPC_CREAT | IPC_EXCL | 0666);
  if (sem >= 0) {
    if (semctl(sem, 0, SETVAL, 1) != 0) return 0;
  } else if (errno == EEXIST) {
    // An open the system refuses is a failure here, not an id of -1 that every semop rejects.
    sem = semget(kBootSemKey, 1, 0666);
    if (sem < 0) return 0;
  } else {
    return 0;
  }
  *id = sem;
  return 1;
}

int NIMBBootLock() {
  int id = -1;
  if (NIMBBootSemGet(&id) == 0) {
    oxn::LogWrite(LOG_ERR, "NIMBBootSemGet fail\n");
    oxn::LogWrite(LOG_ERR, "Wait fail");
    return 0;
  }
  if (!SemTake(id)) {
    oxn::LogWrite(LOG_ERR, "Wait fail");
    return 0;
  }
  if (!WriteInstallFlag('1')) {
    (void)NIMBBootSemRelease();
    return 0;
  }
  return 1;
}

int NIMBBootSemRelease() {
  int id = -1;
  if (NIMBBootSemGet(&id) == 0) {
    oxn::LogWrite(LOG_ERR, "NIMBBootSemGet fail\n");
    return 0;
  }
  return SemAdd(id, 1) ? 1 : 0;
}

int NIMBBootUnlock() {
  const int result = WriteInstallFlag('0') ? 1 : 0;
  if (NIMBBootSemRelease() == 0) oxn::LogWrite(LOG_ERR, "Signal fail");
  return result;
}

int NIMBBootDevMountAt(const char* device, const char* mountPoint) {
  if (device == nullptr || mountPoint == nullptr) return -1;
  (void)OwnMountPoint(mountPoint);  // a planted file or FIFO would fail the mkdir
  if (NLIBCProcExeclQuiet("/bin/mkdir", "-p", mountPoint) != 0) {
    BOOT_LOG("failed to mkdir.");
    return -1;
  }
  // Mount on the directory checked here, never through a link planted in its place.
  oxn::UniqueFd dir = OwnMountPoint(mountPoint);
  if (!dir) {
    BOOT_LOG("failed to mount boot device %s %s (errno:%d)", device, mountPoint, errno);
    return -1;
  }
  const std::string target = "/proc/self/fd/" + std::to_string(dir.get());
  bool mounted = false;
  for (const char* type : {"ext2", "vfat"}) {
    if (mount(device, target.c_str(), type, MS_SILENT, nullptr) == 0) {
      mounted = true;
      break;
    }
    if (errno == EBUSY) return -1;
  }
  if (!mounted) {
    BOOT_LOG("failed to mount boot device %s %s (errno:%d)", device, mountPoint, errno);
    return -1;
  }
  // Every later step goes through the path: it must lead to the filesystem just mounted.
  if (NIMBBootMountCheck(mountPoint, device) != 1) {
    BOOT_LOG("%s is not the mount of %s after the mount", mountPoint, device);
    UnmountDevice(DeviceNumber(device));
    return -1;
  }
  return 0;
}

int NIMBBootMountCheck(const char* mountPoint, const char* device) {
  if (mountPoint == nullptr || device == nullptr) return 0;
  const dev_t number = DeviceNumber(device);
  struct stat st {};
  if (number == 0 || lstat(mountPoint, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  return st.st_dev == number ? 1 : 0;
}

int NIMBBootMounted() {
  if (g_mount_holder == 0 || g_mount_holder != getpid() || g_mounted_dev == 0) return 0;
  struct stat st {};
  if (lstat(kBootMountPoint, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != g_mounted_dev) {
    BOOT_LOG("%s is not the boot partition mounted by this run", kBootMountPoint);
    return 0;
  }
  return 1;
}

int NIMBBootDevMountSet(const char* device, int flag) {
  if (flag == 1) {
    if (NIMBBootLock() == 0) return -1;
    const char* dev = device != nullptr ? device : kBootDevice2;
    ClearStaleMount(kBootMountPoint);
    if (NIMBBootDevMountAt(dev, kBootMountPoint) != 0) {
      (void)NIMBBootUnlock();
      return -1;
    }
    g_mount_holder = getpid();
    g_mounted_dev = DeviceNumber(dev);
    return 0;
  }
  if (g_mount_holder == 0 || g_mount_holder != getpid()) return 0;  // not ours to release
  g_mount_holder = 0;
  g_mounted_dev = 0;
  (void)umount2(kBootMountPoint, UMOUNT_NOFOLLOW);
  (void)NIMBBootUnlock();
  return 0;
}

int NIMBBoot1Mount() { return NIMBBootDevMountSet(kBootDevice1, 1); }
int NIMBBoot2Mount() { return NIMBBootDevMountSet(kBootDevice2, 1); }
int NIMBBoot1Umount() { return NIMBBootDevMountSet(kBootDevice1, 0); }
int NIMBBoot2Umount() { return NIMBBootDevMountSet(kBootDevice2, 0); }
