// Virtual-machine cluster coordination.
#pragma once

// 1 when the host is part of a virtual-machine cluster, else 0.
[[nodiscard]] int CccIsConfigured();

// Prepares the cluster for the upgrade: 0 ready, 1 already in incompatible upgrading,
// 4 preparation failed to run, -1 error, or the preparation tool's non-zero exit status.
[[nodiscard]] int CccUpgradePrepare();
