// A partition of the sandbox's partition table, as the "/sbin/sfdisk" stand-in lists it
// (sim/storage.h); kept apart so that the scenario can hold a table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sim {

// One partition as "sfdisk -l -uS -N<number> <disk>" lists it.
struct Partition {
  std::string disk = "/dev/sda";
  int number = 1;
  std::uint64_t start = 2048;   // first sector
  std::uint64_t sectors = 0;    // size in 512-byte sectors
  unsigned type = 0x83;         // partition type, printed in hex
  std::string type_name = "Linux";
  // When set, printed instead of the formed line, exactly as given (no line feed added).
  std::optional<std::string> line;
};

}  // namespace sim
