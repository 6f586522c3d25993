// sim-cksum: the sandbox's stand-in for the appliance's "/usr/bin/cksum -o 3 FILE": prints
// "CRC SIZE FILE" for its last argument, CRC being the POSIX cksum CRC, computed with the
// library's own CRC (so that the lines written by oxn-archive check against it).
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "lib/core/cksum/cksum.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: cksum -o 3 FILE\n");
    return 1;
  }
  const char* file = argv[argc - 1];
  std::uint32_t crc = 0;
  std::int64_t size = 0;
  if (oxn::cksum::PosixCrcOfFile(file, &crc, &size) != 0) {
    std::fprintf(stderr, "cksum: %s: cannot read\n", file);
    return 1;
  }
  std::printf("%" PRIu32 " %" PRId64 " %s\n", crc, size, file);
  return 0;
}
