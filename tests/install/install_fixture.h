// Shared pieces of the archive installation tests: the appliance with a stand-in checksum tool,
// system archives made with the real xz inside the sandbox, and the log and file probes.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// Writes content xz-compressed to path inside the sandbox, with the real xz.
inline void MakeXz(sim::Sandbox& box, const std::string& path, const std::string& content) {
  const std::string raw = path + ".raw";
  ASSERT_TRUE(box.WriteFile(raw, content));
  const auto r = box.Run({"/bin/sh", "-c", "/usr/bin/xz -z -c -T1 -2 -- \"$1\" > \"$2\" && rm -f -- \"$1\"", "sh",
                          raw, path});
  ASSERT_EQ(r.status, 0) << r.err;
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
