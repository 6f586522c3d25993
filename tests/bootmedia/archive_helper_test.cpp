// The sandbox's boot-media archives carry checksum lists made as the appliance's writers make
// them: the checksum tool's fields for the file and the sample of the window that the content
// sampling chooses for the offset. Checked against the tool's stand-in and the library's sampling.
// And the update directories that the sandbox has create make.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/archive.h"
#include "lib/core/cksum/cksum.h"
#include "lib/core/proc/proc.h"
#include "sim/boot_archive.h"
#include "tests/driver/driver_fixture.h"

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

std::string MountInfo() {
  std::ifstream in("/proc/self/mountinfo");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An update directory made by create for the sandbox: exactly what create makes (nothing else
// left in the update directory), accepted by verify and by the updater's list verification,
// with the given content in place; made without a mount or file left on the host.
TEST(BootArchive, CreatedArchiveIsWhatCreateMakesAndPassesTheChecks) {
  SIM_REQUIRE_ROOT();
  sim::ArchiveInputs in;
  in.set = {{"unique", "nimb_x86_64_ds1"}, {"majorversion", "7"},      {"minorversion", "2"},
            {"buildphase", "GM"},          {"buildnumber", "64570"}, {"productversion", "7.2"}};
  in.boot = oxn_test::NewBootFiles();
  in.boot["vender"] = "vendor data";
  in.system_tree = {{"etc/hostname", "oxn\n"}, {"usr/lib/libx.so", std::string(5000, 'x')}};
  in.packages = {{"Quire.spk", "package one"}, {"sub/Tabulo.spk", "package two"}};
  sim::Scenario s = oxn_test::NormalAppliance();
  s.install_updater = false;
  s.files[oxn_test::kUpdateDir + "/stale"] = "left from a hand-made directory";
  const std::string mounts = MountInfo();
  std::string error;
  ASSERT_TRUE(sim::AddCreatedArchive(s, in, &error)) << error;
  EXPECT_EQ(MountInfo(), mounts);

  std::set<std::string> names;
  for (const auto& [path, content] : s.files) {
    if (path.starts_with(oxn_test::kUpdateDir + "/")) names.insert(path.substr(oxn_test::kUpdateDir.size() + 1));
  }
  EXPECT_EQ(names, (std::set<std::string>{"VERSION", "checksum.nimb", "grub_cksum.nimb", "hda1.tgz", "packages/Quire.spk",
                                          "packages/sub/Tabulo.spk", "rd.gz", "vender", "zImage"}));
  EXPECT_EQ(s.files.at(oxn_test::kUpdateDir + "/vender"), "vendor data");
  EXPECT_THAT(s.files.at(oxn_test::kUpdateDir + "/VERSION"), ::testing::HasSubstr("packageextractsize=\"16\""));
  sim::RunInSandbox(s, [&] {
    EXPECT_THAT(oxn::archive::Verify(oxn_test::kUpdateDir).findings, ::testing::IsEmpty());
    EXPECT_EQ(NIMBCksumCheckDir(oxn_test::kUpdateDir.c_str(), 0), 0);
  });
}

// What create refuses comes back as its message, and the scenario is left as it was.
TEST(BootArchive, CreatedArchiveRefusalLeavesTheScenarioAlone) {
  SIM_REQUIRE_ROOT();
  sim::ArchiveInputs in;
  in.set = {{"unique", "nimb_x86_64_ds1"}, {"majorversion", "7"}, {"minorversion", "2"}, {"buildphase", "GM"},
            {"buildnumber", "64570"}};
  in.boot = oxn_test::NewBootFiles();
  in.boot.erase("grub_cksum.nimb");
  sim::Scenario s = oxn_test::NormalAppliance();
  const auto before = s.files;
  const std::string mounts = MountInfo();
  std::string error;
  EXPECT_FALSE(sim::AddCreatedArchive(s, in, &error));
  EXPECT_THAT(error, ::testing::HasSubstr("required boot file grub_cksum.nimb is missing"));
  EXPECT_EQ(s.files, before);
  EXPECT_EQ(MountInfo(), mounts);
}

}  // namespace
