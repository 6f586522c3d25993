// oxn::cksum::PosixCrc: the CRC that the appliance's checksum tool prints with "-o 3" (the
// POSIX cksum algorithm), computed in the process, eight bytes a step.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "lib/core/cksum/cksum.h"
#include "lib/core/error/error.h"
#include "lib/core/posix/fd.h"

namespace oxn::cksum {

namespace {

// Computes the POSIX cksum CRC in the process: compile-time tables let Update fold eight bytes a
// step, with Step taking the leftover bytes one at a time. Update accepts consecutive chunks of
// any size. Final appends the length and inverts without changing the state. PosixCrcOfFile feeds
// a regular file through one PosixCrc in 1 MiB reads.
constexpr std::uint32_t kPolynomial = 0x04C11DB7u;

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

// tables[0] is the byte-wise table; tables[k][b] is the CRC contribution of byte b followed
// by k zero bytes.
constexpr Tables MakeTables() {
  Tables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i << 24;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) != 0 ? (c << 1) ^ kPolynomial : c << 1;
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < t.size(); ++k) {
    // Each row pushes the previous row's value through one more zero byte: the top byte is shifted
    // out and folded back in with the byte-wise table.
    for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  }
  return t;
}

constexpr Tables kTables = MakeTables();

inline std::uint32_t Step(std::uint32_t crc, std::uint8_t byte) {
  return (crc << 8) ^ kTables[0][(crc >> 24) ^ byte];
}

}  // namespace

void PosixCrc::Update(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  length_ += size;
  std::uint32_t crc = crc_;
  while (size >= 8) {
    // The first four bytes are XORed into the running CRC, so their lookups also carry the state;
    // the last four enter on their own, each looked up by its distance to the end of the block.
    const std::uint32_t a = crc ^ (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                                   std::uint32_t{p[2]} << 8 | p[3]);
    crc = kTables[7][a >> 24] ^ kTables[6][(a >> 16) & 0xFF] ^ kTables[5][(a >> 8) & 0xFF] ^
          kTables[4][a & 0xFF] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]];
    p += 8;
    size -= 8;
  }
  while (size-- > 0) crc = Step(crc, *p++);
  crc_ = crc;
}

std::uint32_t PosixCrc::Final() const {
  std::uint32_t crc = crc_;
  // The length goes in least significant byte first, and only as many bytes as it needs: 0x1234
  // adds 0x34 then 0x12. An empty input adds none, so the result is ~0 = 0xFFFFFFFF.
  for (std::uint64_t n = length_; n != 0; n >>= 8) crc = Step(crc, static_cast<std::uint8_t>(n & 0xFF));
  return ~crc;
}

int PosixCrcOfFile(const char* path, std::uint32_t* crc, std::int64_t* size) {
  if (path == nullptr || crc == nullptr || size == nullptr) return NLIBC_ERR_BAD_PARAM;
  // O_NONBLOCK keeps a FIFO from blocking the open, fstat then rejects anything not regular, and
  // O_NOFOLLOW makes a link fail to open.
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return NLIBC_ERR_OPEN;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return NLIBC_ERR_OPEN;
  PosixCrc sum;
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return NLIBC_ERR_WRITE;
    if (n == 0) break;
    sum.Update(buf.data(), static_cast<std::size_t>(n));
  }
  *crc = sum.Final();
  *size = static_cast<std::int64_t>(sum.Length());
  return 0;
}

}  // namespace oxn::cksum
