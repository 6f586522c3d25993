// Boot-device lock and mount. The boot partitions are mounted at "/tmp/bootmnt" only while the
// system-wide boot semaphore is held and the kernel's install reference count is raised:
// "unlock" (mount) takes the lock, "lock" (unmount) gives it back.
#pragma once

inline constexpr const char* kBootMountPoint = "/tmp/bootmnt";
inline constexpr const char* kBootDevice1 = "/dev/nimbboot1";
inline constexpr const char* kBootDevice2 = "/dev/nimbboot2";
inline constexpr const char* kInstallFlagPath = "/proc/sys/kernel/nimb_install_flag";
inline constexpr int kBootSemKey = static_cast<int>(0x85057411u);
// Longest wait for the boot semaphore; then the lock fails with "boot lock busy".
inline constexpr int kBootLockWaitSeconds = 10 * 60;

// Creates (value 1) or opens the boot semaphore set; 1 with *id set, 0 on failure.
[[nodiscard]] int NIMBBootSemGet(int* id);
// Waits for the boot semaphore (at most kBootLockWaitSeconds) and raises the install reference count. 1 when held, else 0.
[[nodiscard]] int NIMBBootLock();
// Lowers the install reference count and releases the semaphore. 1, or 0 when the count
// could not be lowered.
int NIMBBootUnlock();
// Releases the boot semaphore. 1, or 0.
int NIMBBootSemRelease();
// Mounts device at mountPoint as ext2, else vfat. Whatever is at mountPoint that is not a
// directory of root's own (nor a mount point) is removed first. 0, or -1 (silently when the target
// is busy); -1 also when the path does not lead to the mounted filesystem afterwards.
[[nodiscard]] int NIMBBootDevMountAt(const char* device, const char* mountPoint);
// 1 when mountPoint is a directory of the filesystem on device (a block device), else 0.
[[nodiscard]] int NIMBBootMountCheck(const char* mountPoint, const char* device);
// 1 when this process holds the boot lock from its own mount and "/tmp/bootmnt" still leads to
// the boot partition it mounted; 0 (logged when a mount is held) otherwise.
[[nodiscard]] int NIMBBootMounted();
// flag 1: lock, unmount a boot partition left mounted at "/tmp/bootmnt" by a killed run, then mount device (null: boot partition 2) at "/tmp/bootmnt"; 0, or -1 with the
// lock released. Other flags: when this process holds the lock from its own successful mount,
// unmount "/tmp/bootmnt" and unlock; otherwise change nothing. Always 0.
int NIMBBootDevMountSet(const char* device, int flag);

[[nodiscard]] int NIMBBoot1Mount();
[[nodiscard]] int NIMBBoot2Mount();
int NIMBBoot1Umount();
int NIMBBoot2Umount();
