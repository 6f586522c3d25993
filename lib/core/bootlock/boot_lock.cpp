// Boot-device lock and mount: the boot semaphore, the install reference count, and mounting a
// boot partition at "/tmp/bootmnt" under the lock.
#include "lib/core/bootlock/boot_lock.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
  if (!SemAdd(id, -1)) {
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
  if (NLIBCProcExeclQuiet("/bin/mkdir", "-p", mountPoint) != 0) {
    BOOT_LOG("failed to mkdir.");
    return -1;
  }
  // The mount point lives under /tmp: mount on the directory itself, never through a symbolic
  // link planted in its place.
  oxn::UniqueFd dir(open(mountPoint, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    BOOT_LOG("failed to mount boot device %s %s (errno:%d)", device, mountPoint, errno);
    return -1;
  }
  const std::string target = "/proc/self/fd/" + std::to_string(dir.get());
  for (const char* type : {"ext2", "vfat"}) {
    if (mount(device, target.c_str(), type, MS_SILENT, nullptr) == 0) return 0;
    if (errno == EBUSY) return -1;
  }
  BOOT_LOG("failed to mount boot device %s %s (errno:%d)", device, mountPoint, errno);
  return -1;
}

int NIMBBootDevMountSet(const char* device, int flag) {
  if (flag == 1) {
    if (NIMBBootLock() == 0) return -1;
    if (NIMBBootDevMountAt(device != nullptr ? device : kBootDevice2, kBootMountPoint) != 0) {
      (void)NIMBBootUnlock();
      return -1;
    }
    g_mount_holder = getpid();
    return 0;
  }
  if (g_mount_holder == 0 || g_mount_holder != getpid()) return 0;  // not ours to release
  g_mount_holder = 0;
  (void)umount2(kBootMountPoint, UMOUNT_NOFOLLOW);
  (void)NIMBBootUnlock();
  return 0;
}

int NIMBBoot1Mount() { return NIMBBootDevMountSet(kBootDevice1, 1); }
int NIMBBoot2Mount() { return NIMBBootDevMountSet(kBootDevice2, 1); }
int NIMBBoot1Umount() { return NIMBBootDevMountSet(kBootDevice1, 0); }
int NIMBBoot2Umount() { return NIMBBootDevMountSet(kBootDevice2, 0); }
