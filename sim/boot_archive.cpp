// Boot media in the appliance sandbox: checksum tool stand-in, checksum lists, boot-media
// archives and partitions, the damaging sync and the recording bootloader script.
#include "sim/boot_archive.h"

#include <algorithm>
#include <random>

namespace sim {

namespace {

constexpr std::uint64_t kHashModulus = 4294967291ull;  // largest prime below 2^32

}  // namespace

Stub CksumStandIn() {
  Stub stub;
  stub.path = "/usr/bin/cksum";
  // h = (h * 31 + byte) mod p over the bytes: exact in awk's doubles, easy to compute in the tests.
  stub.shell =
      "for f in \"$@\"; do :; done; "
      "c=$(od -An -v -tu1 \"$f\" | awk -v p=4294967291 "
      "'BEGIN { h = 0 } { for (i = 1; i <= NF; i++) h = (h * 31 + $i) % p } END { printf \"%.0f\", h }') && "
      "printf '%s %s %s\\n' \"$c\" \"$(stat -c %s \"$f\")\" \"$f\"";
  return stub;
}

std::string CksumStandInCrc(std::string_view content) {
  std::uint64_t h = 0;
  for (const unsigned char c : content) h = (h * 31 + c) % kHashModulus;
  return std::to_string(h);
}

std::string ChecksumEntry(std::string_view name, std::string_view content, std::uint64_t offset) {
  const std::uint64_t size = content.size();
  std::string line = CksumStandInCrc(content) + " " + std::to_string(size) + " " + std::string(name);
  if (size == 0) return line + " 0 2767";  // the fixed sample of an empty file
  // Window start as the sampling places it: four bytes from the offset, moved back to fit.
  const std::uint64_t o = offset % size;
  std::uint64_t w;
  if (o + 4 <= size) {
    w = o;
  } else if (o > 3) {
    w = o - 4;
  } else {
    w = size < 4 ? 0 : size - 4;
  }
  std::uint64_t sum = 0;
  for (std::uint64_t i = w; i < std::min(size, w + 4); ++i) sum += static_cast<unsigned char>(content[i]);
  return line + " " + std::to_string(size + w) + " " + std::to_string(sum);
}

std::string ChecksumList(const std::map<std::string, std::string>& files, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string list;
  for (const auto& [name, content] : files) list += ChecksumEntry(name, content, rng()) + "\n";
  return list;
}

void AddBootArchive(Scenario& scenario, const std::string& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [name, content] : files) scenario.files[dir + "/" + name] = content;
  scenario.files[dir + "/checksum.nimb"] = ChecksumList(files);
  const bool has_tool = std::any_of(scenario.stubs.begin(), scenario.stubs.end(),
                                    [](const Stub& s) { return s.path == "/usr/bin/cksum"; });
  if (!has_tool) scenario.stubs.push_back(CksumStandIn());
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
