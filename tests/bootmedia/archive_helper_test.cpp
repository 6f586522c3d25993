// The sandbox's boot-media archives carry checksum lists made as the appliance's writers make
// them: the checksum tool's fields for the file and the sample of the window that the content
// sampling chooses for the offset. Checked against the tool's stand-in and the library's sampling.
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/core/cksum/cksum.h"
#include "lib/core/proc/proc.h"
#include "sim/boot_archive.h"

namespace {

std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// "/usr/bin/cksum -o 3 NAME" run inside dir, its output line without the newline.
std::string ToolLine(const std::string& dir, const std::string& name) {
  FILE* fp = NLIBCProcPopen("/bin/sh", "r", "-c", "cd \"$1\" && /usr/bin/cksum -o 3 \"$2\"", "sh", dir.c_str(),
                            name.c_str());
  if (fp == nullptr) return "(not run)";
  std::string line;
  char buf[512];
  while (NLIBCProcFgets(buf, sizeof buf, fp) != nullptr) line += buf;
  EXPECT_EQ(NLIBCProcPclose(fp), 0);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

TEST(BootArchive, ListEntriesAreWhatTheToolAndTheSamplingMake) {
  const std::map<std::string, std::string> files = {
      {"empty", ""}, {"one", "a"}, {"three", "abc"}, {"four", "abcd"}, {"longer", "0123456789"}};
  sim::Scenario s;
  s.install_updater = false;
  s.stubs = {sim::CksumStandIn()};
  for (const auto& [name, content] : files) s.files["/boot/" + name] = content;
  s.files["/boot/checksum.nimb"] = sim::ChecksumList(files, 7);
  sim::RunInSandbox(s, [&] {
    EXPECT_EQ(NIMBCksumCheckDir("/boot", 0), 0);
    for (const auto& [name, content] : files) {
      for (const std::uint64_t offset : {0, 1, 2, 3, 7, 9, 100}) {
        SCOPED_TRACE(name + " at offset " + std::to_string(offset));
        const auto entry = Fields(sim::ChecksumEntry(name, content, offset));
        ASSERT_EQ(entry.size(), 5u);
        EXPECT_EQ(entry[0] + " " + entry[1] + " " + entry[2], ToolLine("/boot", name));
        const std::int64_t size = static_cast<std::int64_t>(content.size());
        std::int64_t key = size == 0 ? -1 : size + static_cast<std::int64_t>(offset % content.size());
        std::int64_t sum = 0, sampled = 0;
        ASSERT_EQ(NIMBCksumSampleGet(("/boot/" + name).c_str(), &key, &sum, &sampled), 0);
        EXPECT_EQ(entry[3], std::to_string(sampled + key));
        EXPECT_EQ(entry[4], std::to_string(sum));
      }
    }
  });
}

}  // namespace
