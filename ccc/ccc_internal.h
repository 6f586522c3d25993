// Paths and helpers shared by the modules of the virtual-machine cluster coordination.
#pragma once

namespace oxn::ccc {

inline constexpr const char* kClusterTool = "/var/packages/Hypervale/target/bin/nimbccctool";
inline constexpr const char* kGuestTool = "/var/packages/Hypervale/target/bin/nimbcccguest";
inline constexpr const char* kSystemPrepareTool = "/usr/nimb/bin/nimbcccupgradeprepare";
inline constexpr const char* kPackagePrepareTool = "/var/packages/Hypervale/target/bin/nimbcccupgradeprepare";
inline constexpr const char* kForceMarker = "/tmp/.ccc.force.incompatible.upgrade";

// Exit statuses of the cluster tool.
inline constexpr int kSizeUnknown = 0;
inline constexpr int kSingleHost = 1;
inline constexpr int kPackageTooOld = 255;
inline constexpr int kAllVmStopped = 0;
inline constexpr int kClusterUnhealthy = 1;
inline constexpr int kVmRunning = 2;

// True when the force marker (root's own regular file) asks to treat the new version as
// incompatible.
[[nodiscard]] bool ForceIncompatible();

}  // namespace oxn::ccc
