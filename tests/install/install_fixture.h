// Shared pieces of the archive installation tests: the appliance with a stand-in checksum tool,
// system archives made by the archive tool's compressor, and the log and file probes.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/writer.h"
#include "lib/core/posix/shell.h"
#include "sim/sandbox.h"
#include "tests/cksum/cksum_test_util.h"
#include "tests/driver/driver_fixture.h"

namespace install_test {

using oxn_test::kUpdateDir;

// A system archive's content: text lines much like a file list, compressible but not trivially.
inline std::string SystemContent(size_t bytes) {
  std::string text;
  text.reserve(bytes + 64);
  for (unsigned i = 0; text.size() < bytes; ++i) {
    text += "usr/lib/oxn/module" + std::to_string(i * 2654435761u % 1000003u) + ".so 0755 root root " +
            std::to_string(i * 40503u % 65521u) + "\n";
  }
  text.resize(bytes);
  return text;
}

// Makes stub the appliance's "/usr/bin/cksum", replacing the one it has.
inline void SetChecksumTool(sim::Scenario& s, const sim::Stub& stub) {
  std::erase_if(s.stubs, [](const sim::Stub& st) { return st.path == "/usr/bin/cksum"; });
  s.stubs.push_back(stub);
}

// The normal appliance of the driver tests; its checksum tool (the stand-in that the boot
// archive's list was made with) is the one that the installation runs.
inline sim::Scenario InstallAppliance() {
  sim::Scenario s = oxn_test::NormalAppliance();
  if (std::none_of(s.stubs.begin(), s.stubs.end(), [](const sim::Stub& st) { return st.path == "/usr/bin/cksum"; })) {
    s.stubs.push_back(cksum_test::CksumStub());
  }
  return s;
}

// How a test archive is laid out: one block without sizes in its header (the single-threaded
// compressor, as archives were made so far), or blocks of the given size with their sizes
// recorded, which the threaded decoder can share among its threads.
struct XzLayout {
  size_t block_bytes = 0;  // 0: one block
  std::string Name() const { return block_bytes == 0 ? "one block" : "blocks of " + std::to_string(block_bytes); }
};
inline const XzLayout kOneBlock{};
inline const XzLayout kMultiBlock{256 << 10};

// Each block of an xz file as "xz --robot -lvv" lists it: whether its header records its sizes
// ("--": none, "cu": both) and its filter chain (e.g. "--lzma2=dict=2MiB").
struct XzBlock {
  std::string sizes, filters;
  bool operator==(const XzBlock&) const = default;
  friend void PrintTo(const XzBlock& b, std::ostream* os) { *os << b.sizes << " " << b.filters; }
};
inline std::vector<XzBlock> XzBlocks(sim::Sandbox& box, const std::string& path) {
  const auto list = box.Run({"/usr/bin/xz", "--robot", "-lvv", path});
  EXPECT_EQ(list.status, 0) << list.err;
  std::vector<XzBlock> blocks;
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("block\t")) continue;
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    if (fields.size() < 16) {
      ADD_FAILURE() << "unexpected block line: " << line;
      continue;
    }
    blocks.push_back({fields[12], fields[15]});
  }
  return blocks;
}

// Writes content xz-compressed (level 2) to path inside the sandbox, with the archive tool's
// compressor, and checks the layout with the real xz: one block without recorded sizes, or (for
// content of more than two blocks) at least three blocks, each with its sizes.
inline void MakeXz(sim::Sandbox& box, const std::string& path, const std::string& content,
                   const XzLayout& layout = kOneBlock) {
  std::string error;
  const auto xz = oxn::archive::XzCompress(content, {layout.block_bytes, 2, 2}, &error);
  ASSERT_TRUE(xz) << error;
  ASSERT_TRUE(box.WriteFile(path, *xz));
  const std::vector<XzBlock> blocks = XzBlocks(box, path);
  const auto recorded = static_cast<size_t>(
      std::count_if(blocks.begin(), blocks.end(), [](const XzBlock& b) { return b.sizes == "cu"; }));
  if (layout.block_bytes == 0) {
    EXPECT_EQ(blocks.size(), 1u) << "not one block";
    EXPECT_EQ(recorded, 0u) << "the one block records its sizes";
  } else if (content.size() > 2 * layout.block_bytes) {
    EXPECT_GE(blocks.size(), 3u) << "fewer than 3 blocks";
    EXPECT_EQ(recorded, blocks.size()) << "not every block records its sizes";
  }
}

// Puts a recording wrapper in place of the appliance's "/usr/bin/xz": each call appends its
// arguments, joined by blanks, as one line to kXzCalls and then runs the real xz with them. When
// kXzFakeVersion exists, "--robot --version" answers with its content instead (an older xz).
inline const std::string kXzCalls = "/tmp/xz.calls";
inline const std::string kXzFakeVersion = "/tmp/xz.version";
inline void WrapXz(sim::Sandbox& box) {
  const auto r = box.Run({"/bin/sh", "-c", "mkdir -p /usr/libexec/oxn-test && cp /usr/bin/xz /usr/libexec/oxn-test/xz"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(box.WriteFile("/usr/bin/xz",
                            "#!/bin/sh\n"
                            "printf '%s\\n' \"$*\" >> " + kXzCalls + "\n"
                            "if [ \"$*\" = '--robot --version' ] && [ -f " + kXzFakeVersion + " ]; then\n"
                            "  cat " + kXzFakeVersion + "; exit 0\n"
                            "fi\n"
                            "exec /usr/libexec/oxn-test/xz \"$@\"\n",
                            0755));
}

// The recorded decompression calls (those with "-cd"), in order.
inline std::vector<std::string> XzDecompressCalls(sim::Sandbox& box) {
  std::vector<std::string> calls;
  const std::string log = box.ReadFile(kXzCalls).value_or("");
  for (size_t pos = 0; pos < log.size();) {
    const size_t eol = log.find('\n', pos);
    std::string line = log.substr(pos, eol - pos);
    pos = eol == std::string::npos ? log.size() : eol + 1;
    if (line.find("-cd ") != std::string::npos) calls.push_back(std::move(line));
  }
  return calls;
}

inline bool Logged(const sim::Sandbox& box, const std::string& text) {
  const auto records = box.Syslog();
  return std::any_of(records.begin(), records.end(),
                     [&](const sim::SyslogRecord& r) { return r.text.find(text) != std::string::npos; });
}

// Names in a directory of the appliance, sorted; empty when it does not exist.
inline std::vector<std::string> Listing(sim::Sandbox& box, const std::string& dir) {
  const auto r = box.Run({"/bin/sh", "-c", "cd \"$1\" && LC_ALL=C ls -A", "sh", dir});
  std::vector<std::string> names;
  size_t pos = 0;
  while (r.status == 0 && pos < r.out.size()) {
    const size_t eol = r.out.find('\n', pos);
    names.push_back(r.out.substr(pos, eol - pos));
    pos = eol == std::string::npos ? r.out.size() : eol + 1;
  }
  return names;
}

}  // namespace install_test
