// Boot media in the appliance sandbox: checksum tool stand-in, checksum lists, boot-media
// archives and partitions, the damaging sync and the recording bootloader script.
#include "sim/boot_archive.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>

#include "lib/core/cksum/cksum.h"
#include "lib/core/posix/shell.h"
#include "sim/internal.h"

namespace sim {

Stub CksumStandIn() {
  Stub stub;
  stub.path = "/usr/bin/cksum";
  stub.shell = "for f in \"$@\"; do :; done; exec " + oxn::ShellQuote(kSimCksumPath) + " \"$f\"";
  return stub;
}

std::string CksumStandInCrc(std::string_view content) {
  oxn::cksum::PosixCrc crc;
  crc.Update(content.data(), content.size());
  return std::to_string(crc.Final());
}

std::string ChecksumEntry(std::string_view name, std::string_view content, std::uint64_t offset) {
  const auto size = static_cast<std::int64_t>(content.size());
  std::string line = CksumStandInCrc(content) + " " + std::to_string(size) + " " + std::string(name);
  if (size == 0) return line + " 0 2767";  // the fixed sample of an empty file
  // The window as the library's sampling places it for this offset.
  const std::int64_t w = oxn::cksum::SampleWindowStart(static_cast<std::int64_t>(offset % content.size()), size);
  std::int64_t sum = 0;
  for (std::int64_t i = w; i < std::min(size, w + 4); ++i) sum += static_cast<unsigned char>(content[static_cast<std::size_t>(i)]);
  return line + " " + std::to_string(size + w) + " " + std::to_string(sum);
}

std::string ChecksumList(const std::map<std::string, std::string>& files, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string list;
  for (const auto& [name, content] : files) list += ChecksumEntry(name, content, rng()) + "\n";
  return list;
}

namespace {

void AddCksumStandIn(Scenario& scenario) {
  const bool has_tool = std::any_of(scenario.stubs.begin(), scenario.stubs.end(),
                                    [](const Stub& s) { return s.path == "/usr/bin/cksum"; });
  if (!has_tool) scenario.stubs.push_back(CksumStandIn());
}

}  // namespace

bool AddArchiveDirectory(Scenario& scenario, const std::string& dir, std::string* error) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in.good() && !in.eof()) {
      *error = "cannot read " + it->path().string();
      return false;
    }
    const std::string rel = std::filesystem::relative(it->path(), dir, ec).string();
    scenario.files[scenario.update_dir + "/" + rel] = content.str();
  }
  if (ec) {
    *error = "cannot read " + dir + ": " + ec.message();
    return false;
  }
  AddCksumStandIn(scenario);
  return true;
}

void AddBootArchive(Scenario& scenario, const std::string& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [name, content] : files) scenario.files[dir + "/" + name] = content;
  scenario.files[dir + "/checksum.nimb"] = ChecksumList(files);
  AddCksumStandIn(scenario);
}

Disk BootPartition(const std::string& dev_path, const std::map<std::string, std::string>& files, bool with_list) {
  Disk disk;
  disk.dev_path = dev_path;
  disk.fs_type = "ext2";
  for (const auto& [name, content] : files) disk.files["/" + name] = content;
  if (with_list) disk.files["/checksum.nimb"] = ChecksumList(files, 2);
  return disk;
}

Stub DamagingSync(const std::string& name, int times) {
  Stub stub;
  stub.path = "/bin/sync";
  stub.shell = "n=$(cat /.sim/sync-count 2>/dev/null || echo 0); n=$((n + 1)); echo \"$n\" > /.sim/sync-count; "
               "if [ \"$n\" -le " + std::to_string(times) + " ]; then printf X >> '/tmp/bootmnt/" + name + "'; fi";
  return stub;
}

namespace {

// A "/bin/cp" stand-in copying as "cp -f SRC DST" and "cp -f SRC DIR" do; while `when` (a shell
// condition on $src and $dst) holds, its first `times` such copies write half the file and then
// run `kill`.
Stub HalfCopyStandIn(const std::string& when, int times, const std::string& counter, const std::string& kill) {
  Stub stub;
  stub.path = "/bin/cp";
  stub.shell =
      "src=; dst=; for a in \"$@\"; do case \"$a\" in -*) ;; *) if [ -z \"$src\" ]; then src=$a; else dst=$a; fi;; "
      "esac; done; [ -d \"$dst\" ] && dst=\"$dst/${src##*/}\"; "
      "if " + when + "; then "
      "n=$(cat /.sim/" + counter + " 2>/dev/null || echo 0); n=$((n + 1)); echo \"$n\" > /.sim/" + counter + "; "
      "if [ \"$n\" -le " + std::to_string(times) + " ]; then "
      "head -c $(($(wc -c < \"$src\") / 2)) \"$src\" > \"$dst\"; " + kill + "; exit 1; fi; fi; "
      "cat \"$src\" > \"$dst\" || kill -KILL $PPID";
  return stub;
}

}  // namespace

Stub KilledRestoreCopy(const std::string& name, int times) {
  return HalfCopyStandIn("case \"$src\" in */nimbb@ckup/" + name + ") [ \"$dst\" = '/tmp/bootmnt/" + name +
                             "' ];; *) false;; esac",
                         times, "restore-count", "kill -KILL $PPID");
}

Stub KilledInstallCopy(const std::string& name) {
  return HalfCopyStandIn("[ \"$src\" = '" + name + "' ] && case \"$dst\" in /tmp/bootmnt/*) true;; *) false;; esac",
                         1, "install-count", "kill -KILL 0");
}

std::string BootloaderScript(int exit_status) {
  return std::string("#!/bin/sh\n") + kBootloaderRecorder + " \"$@\"\nexit " + std::to_string(exit_status) + "\n";
}

Stub BootloaderRecorder() {
  Stub stub;
  stub.path = kBootloaderRecorder;
  return stub;
}

}  // namespace sim
