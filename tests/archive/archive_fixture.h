// Shared pieces of the archive tool's tests: the inputs of a release (boot files, a system tree,
// packages) in a scratch directory, the create options over them, and the load of a made update
// directory into an appliance scenario.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "archive/archive.h"
#include "tests/driver/driver_fixture.h"
#include "tests/scratch_dir.h"

namespace archive_test {

inline bool Spit(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Release inputs: boot files, a system tree (with `bulk` bytes of one repeated line in one file,
// which compress to almost nothing but unpack to their full size, holes excluded) and a
// packages tree.
struct Inputs {
  explicit Inputs(std::size_t bulk = 0) : dir("archive_scratch") {
    EXPECT_TRUE(dir.Valid());
    for (const auto& [name, content] : oxn_test::NewBootFiles()) Spit(dir / "boot" + "/" + name, content);
    Spit(dir / "tree/etc/hostname", "oxn\n");
    Spit(dir / "tree/usr/lib/libx.so", std::string(5000, 'x'));
    if (bulk != 0) {
      std::string text;
      text.reserve(bulk);
      while (text.size() < bulk) text += "OXN system data, one line over and over\n";
      text.resize(bulk);
      Spit(dir / "tree/var/bulk", text);
    }
    Spit(dir / "packages/Quire.spk", "package one");
    Spit(dir / "packages/sub/Tabulo.spk", "package two");
  }

  // Options that make dir/out from the inputs, with the identity of the normal appliance's update.
  oxn::archive::CreateOptions Options(const std::string& out_name = "out") const {
    oxn::archive::CreateOptions o;
    o.out = dir / out_name;
    o.set = {{"unique", "nimb_x86_64_ds1"}, {"majorversion", "7"}, {"minorversion", "2"},
             {"buildphase", "1"},           {"buildnumber", "64570"}, {"productversion", "7.2"}};
    o.system_tree = dir / "tree";
    o.boot_dir = dir / "boot";
    o.packages_dir = dir / "packages";
    o.threads = 2;
    return o;
  }

  oxn_test::ScratchDir dir;
};

// Every file below dir by its name relative to dir.
inline std::map<std::string, std::string> LoadTree(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files[std::filesystem::relative(e.path(), dir).string()] = Slurp(e.path());
  }
  return files;
}

// The normal appliance whose update directory holds exactly the files of dir, on a volume of
// volume_bytes.
inline sim::Scenario ApplianceWith(const std::string& dir, std::uint64_t volume_bytes = 64ull << 20) {
  sim::Scenario s = oxn_test::NormalAppliance();
  std::erase_if(s.files, [](const auto& f) { return f.first.starts_with(oxn_test::kUpdateDir + "/"); });
  std::string error;
  EXPECT_TRUE(sim::AddArchiveDirectory(s, dir, &error)) << error;
  s.volumes = {{"/volume1", volume_bytes}};
  return s;
}

}  // namespace archive_test
