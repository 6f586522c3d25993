// The in-process POSIX CRC against GNU cksum (the same algorithm as the appliance's
// "cksum -o 3"), at every length around the eight-byte steps and for a large file.
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "lib/core/cksum/cksum.h"
#include "lib/core/proc/proc.h"
#include "tests/archive/archive_fixture.h"

namespace {

using archive_test::Spit;

// Runs the host's cksum on path and keeps the first two fields of its output, CRC and size, as
// text.
std::string GnuCksum(const std::string& path) {
  FILE* fp = NLIBCProcPopen("/usr/bin/cksum", "r", path.c_str());
  if (fp == nullptr) return "(not run)";
  char buf[512] = "";
  std::string line;
  while (NLIBCProcFgets(buf, sizeof buf, fp) != nullptr) line += buf;
  EXPECT_EQ(NLIBCProcPclose(fp), 0);
  // The cut ends at the second blank, so "123 45 /x/f9" becomes "123 45".
  return line.substr(0, line.find(' ', line.find(' ') + 1));  // "CRC SIZE"
}

// Fixed CRC values for three inputs, the empty one included, pin Final's result without relying on
// the host tool.
TEST(PosixCrc, KnownValues) {
  const struct {
    std::string text;
    std::uint32_t crc;
  } cases[] = {{"", 4294967295u}, {"hi\n", 1479881546u}, {"123456789", 930766865u}};
  for (const auto& c : cases) {
    oxn::cksum::PosixCrc crc;
    crc.Update(c.text.data(), c.text.size());
    EXPECT_EQ(crc.Final(), c.crc) << c.text;
  }
}

TEST(PosixCrc, AgreesWithGnuCksum) {
  oxn_test::ScratchDir dir("crc_scratch");
  ASSERT_TRUE(dir.Valid());
  // The fixed seed gives the same data on every run, so any mismatch can be reproduced.
  std::mt19937 rng(5);
  std::string data((4u << 20) + 13, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  // The lengths sit just below, at and just above multiples of 8 and 256, and end with the whole
  // buffer of 4 MiB plus 13 bytes.
  for (const std::size_t len : {1ul, 3ul, 7ul, 8ul, 9ul, 15ul, 16ul, 17ul, 255ul, 256ul, 257ul, 65537ul, data.size()}) {
    SCOPED_TRACE(len);
    const std::string path = dir / ("f" + std::to_string(len));
    ASSERT_TRUE(Spit(path, data.substr(0, len)));
    std::uint32_t crc = 0;
    std::int64_t size = 0;
    ASSERT_EQ(oxn::cksum::PosixCrcOfFile(path.c_str(), &crc, &size), 0);
    EXPECT_EQ(std::to_string(crc) + " " + std::to_string(size), GnuCksum(path));
  }
}

}  // namespace
