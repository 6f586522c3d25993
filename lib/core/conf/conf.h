// Configuration flags and system information: the model flags read from
// "/etc.defaults/nimbinfo.conf" (cached per process, some backed by marker files in "/tmp"),
// the empty marker file helper, the hardware version string and the system disk's device path.
#pragma once

// 1 if "/etc.defaults/nimbinfo.conf" gives key the value yes (any letter case), else 0.
[[nodiscard]] int NLIBCConfIsYes(const char* key);
// Cached NLIBCConfIsYes of "supportraid" / "plugbox".
[[nodiscard]] int NLIBCConfSupportRaid();
[[nodiscard]] int NLIBCConfIsPlugbox();
// Cached: 1 if "kea_oxn" is exactly yes (letter case counts).
[[nodiscard]] int NLIBCConfIsKeaOxn();
// 1 on a dual-controller model; cached, and fixed across processes by "/tmp/.dualhead" and
// "/tmp/.not.dualhead".
[[nodiscard]] int NLIBCConfSupportDualHead();
// 1 while system disaster recovery runs; not cached, fixed by "/tmp/.systemdr.running" and
// "/tmp/.systemdr.not.running".
[[nodiscard]] int NLIBCConfSystemDRRunning();

// For a process that only looks (it must change nothing on the appliance): from now on the
// marker files above and the cluster's "/tmp/.ha.not.running" are read as they are, never
// created, and another user's marker is ignored without being removed.
void NLIBCConfSetMarkersReadOnly();
[[nodiscard]] bool NLIBCConfMarkersReadOnly();

// Creates path as an empty file unless it is already a regular file (left unchanged).
// 0, or -1 (0x0D00 for a null path).
int NLIBCFileTouch(const char* path);

// The hardware version line of "/proc/sys/kernel/nimb_hw_version", cut at "-j". 0, or -1.
int NIMBHWVersionGet(char* buf, int size);
// The system disk's device path: "/dev/md0" on a RAID-capable system, else "/dev/sda1"
// (cut to size). 0, or -1.
int NIMBDiskSysDevicePathGet(char* buf, int size);
