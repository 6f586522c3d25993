// Virtual-machine cluster coordination: whether this host takes part in a cluster of the
// virtual-machine package, whether the new version is compatible with it, the hard and soft
// prechecks, the preparation of the cluster for an incompatible upgrade, and its rollback.
// The package's own tools do the work; this module decides and runs them.
#pragma once

// 1 when the host is part of a virtual-machine cluster, else 0. The test runs with the
// effective ids raised to root and restored afterwards.
[[nodiscard]] int CccIsConfigured();

// 1 when the cluster is already in incompatible upgrading, else 0 (same privilege bracket).
[[nodiscard]] int CccIsIncompatibleUpgrading();

// 0 compatible, 2 incompatible, 1 when the installed version could not be read.
[[nodiscard]] int CccCompareVersion();

// 0 pass, 1 cluster not healthy, 2 virtual machines still running, -1 error.
[[nodiscard]] int CccPreHardCheck();

// 0 nothing to say, 1 warn the user (multi-host cluster or size unknown), -1 error.
[[nodiscard]] int CccPreSoftCheck();

// Prepares the cluster for the upgrade: 0 ready, 1 already in incompatible upgrading,
// 4 preparation failed to run, -1 error, or the preparation tool's non-zero exit status.
[[nodiscard]] int CccUpgradePrepare();

// Rolls the preparation back: 0 done, -1 failure.
[[nodiscard]] int CccUpgradePrepareRollback();

// Asks the guests to shut down before the upgrade; failures are only logged.
void CccShutdownGuests();

// The update's result for a CccUpgradePrepare result: 0 for 0 and 1, 56 for 2, 58 for 3 and
// 57 for anything else.
[[nodiscard]] int CccUpgradePrepareStatus(int result);
