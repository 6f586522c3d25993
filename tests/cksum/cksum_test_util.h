// Helpers of the checksum tests: a scratch directory under the build tree, file helpers, the
// appliance scenario with a stand-in checksum tool, and a list writer that makes entries the
// way the updater's writers do.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/core/cksum/cksum.h"
#include "lib/core/proc/proc.h"
#include "sim/sandbox.h"
#include "tests/scratch_dir.h"

namespace cksum_test {

// Scratch directories under the build tree.
class ScratchDir : public oxn_test::ScratchDir {
 public:
  ScratchDir() : oxn_test::ScratchDir("cksum_scratch") {}
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Stand-in for the appliance's "/usr/bin/cksum -o 3 FILE": prints "CRC SIZE FILE" for its last
// argument, CRC being the first 32 bits of the file's MD5 as a decimal number, so that it
// changes with the content as the real CRC does.
inline sim::Stub CksumStub() {
  sim::Stub stub;
  stub.path = "/usr/bin/cksum";
  stub.shell =
      "for f in \"$@\"; do :; done; c=$(md5sum < \"$f\" | cut -c1-8) && "
      "printf '%u %s %s\\n' \"0x$c\" \"$(stat -c %s \"$f\")\" \"$f\"";
  return stub;
}

inline sim::Scenario CksumScenario() {
  sim::Scenario sc;
  sc.install_updater = false;
  sc.stubs = {CksumStub()};
  return sc;
}

// The entry line for dir/name as the updater's writers make it: the tool's line run from inside
// the directory, then size + window start and the sample sum of a random window. Empty on
// failure (recorded as a test failure).
inline std::string EntryFor(const std::string& dir, const std::string& name) {
  FILE* fp = NLIBCProcPopen("/bin/sh", "r", "-c", "cd \"$1\" && /usr/bin/cksum -o 3 \"$2\"", "sh",
                            dir.c_str(), name.c_str());
  EXPECT_NE(fp, nullptr) << name;
  if (fp == nullptr) return {};
  std::string tool_line;
  char buf[512];
  while (NLIBCProcFgets(buf, sizeof buf, fp) != nullptr) tool_line = buf;
  EXPECT_EQ(NLIBCProcPclose(fp), 0) << name;
  if (!tool_line.empty() && tool_line.back() == '\n') tool_line.pop_back();
  EXPECT_FALSE(tool_line.empty()) << name;

  std::int64_t key = -1, sum = 0, size = 0;
  EXPECT_EQ(NIMBCksumSampleGet((dir + "/" + name).c_str(), &key, &sum, &size), 0) << name;
  char tail[64];
  std::snprintf(tail, sizeof tail, " %" PRId64 " %" PRId64, size + key, sum);
  return tool_line + tail;
}

// Totals of entry lines (fields 2, 4 and 5), as the trailer carries them.
struct Totals {
  std::int64_t sizes = 0, keys = 0, sums = 0;
};

inline Totals TotalsOf(const std::vector<std::string>& entries) {
  Totals t;
  for (const std::string& e : entries) {
    std::istringstream in(e);
    std::string crc, size, name, key, sum;
    in >> crc >> size >> name >> key >> sum;
    t.sizes += std::strtoll(size.c_str(), nullptr, 10);
    t.keys += std::strtoll(key.c_str(), nullptr, 10);
    t.sums += std::strtoll(sum.c_str(), nullptr, 10);
  }
  return t;
}

inline std::string Trailer(const Totals& t, const char* lead = "# Nimbcksum ") {
  return lead + std::to_string(t.sizes) + " " + std::to_string(t.keys) + " " +
         std::to_string(t.sums) + "\n";
}

inline std::string Lines(const std::vector<std::string>& entries) {
  std::string text;
  for (const std::string& e : entries) text += e + "\n";
  return text;
}

// Fields of one entry line.
inline std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

}  // namespace cksum_test
