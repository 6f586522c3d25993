// Small operations of the driver that other stages use: shell commands, unmounting and
// mounting the installed system's root partition.
#pragma once

inline constexpr const char* kMountRootPath = "/tmpRoot";

// Runs a command line through the shell. 0 when it exited 0; -1 otherwise (logged).
[[nodiscard]] int UPDTExecute(const char* command);

// Unmounts path ("-f" in a network install, "-R" otherwise); returns umount's exit code.
int UPDTUmount(const char* path);

// Mounts device at "/tmpRoot" unless it is mounted there already. 0 on success.
[[nodiscard]] int UPDTMountRoot(const char* device);
