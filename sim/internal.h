// Layout of the sandbox's own hidden directory inside the appliance, shared by the sandbox
// library and the stub program.
#pragma once

#include <string>
#include <string_view>

namespace sim {

inline constexpr char kSimDir[] = "/.sim";
inline constexpr char kSyslogFile[] = "/.sim/syslog";      // records received at /dev/log
inline constexpr char kCallLog[] = "/.sim/calls";          // one JSON object per stub call
inline constexpr char kStubConfigDir[] = "/.sim/stubs";    // one JSON answer table per stub
inline constexpr char kShimPath[] = "/.sim/lib/sim-sleep-shim.so";
inline constexpr char kSimCksumPath[] = "/.sim/bin/sim-cksum"; // the checksum tool stand-in's program
inline constexpr char kProgressFile[] = "/tmp/update.progress";
inline constexpr char kProgressLog[] = "/.sim/progress";   // every progress record written, one a line
inline constexpr char kPeekDir[] = "/.sim/peek";           // mount point for ReadDiskFile
inline constexpr char kImageDir[] = "/.sim/images";        // <device name> -> backing image of a disk
inline constexpr char kSleepScaleVar[] = "OXN_SIM_SLEEP_SCALE";

// Answer table of the stub whose resolved file is real_path (hex-encoded into one name).
inline std::string StubConfigPath(std::string_view real_path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = std::string(kStubConfigDir) + "/";
  for (const unsigned char c : real_path) {
    name += kHex[c >> 4];
    name += kHex[c & 15];
  }
  return name;
}

// True while /dev/loop<number> is bound to an image whose name contains token.
bool LoopBoundTo(int number, const std::string& token);

}  // namespace sim
