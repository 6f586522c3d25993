// Boot-device lock and mount: boot partition 2 is mounted at "/tmp/bootmnt" only while the
// boot lock is held ("unlock" mounts it, "lock" unmounts it again).
#pragma once

inline constexpr const char* kBootMountPoint = "/tmp/bootmnt";

// Mount boot partition 2 under the boot lock. 0 on success, -1 on failure.
[[nodiscard]] int NIMBBoot2Mount();
// Unmount "/tmp/bootmnt" and release the boot lock. 0 on success, -1 on failure.
[[nodiscard]] int NIMBBoot2Umount();
