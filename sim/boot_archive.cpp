// Boot media in the appliance sandbox: checksum tool stand-in, checksum lists, boot-media
// archives and partitions, the damaging sync and the recording bootloader script.
#include "sim/boot_archive.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "archive/writer.h"
#include "lib/core/cksum/cksum.h"
#include "lib/core/posix/shell.h"
#include "sim/internal.h"
#include "sim/util.h"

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

namespace {

// The archive library's list entries of files given by content, each sampled at its offset:
// a child process lays the files out in a tmpfs mounted in a mount namespace of its own (so
// nothing reaches the host's filesystem, and nothing is left when the child dies) and runs the
// writer there. An error text when that fails.
std::optional<std::vector<std::string>> WriterEntries(const std::vector<std::pair<std::string, std::string_view>>& files,
                                                      const std::vector<std::uint64_t>& offsets, std::string* error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = detail::ErrnoText("pipe");
    return std::nullopt;
  }
  detail::Fd rd(fds[0]), wr(fds[1]);
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    *error = detail::ErrnoText("fork");
    return std::nullopt;
  }
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    rd.Reset();
    const auto fail = [&](const std::string& what) {
      (void)detail::WriteAll(wr.get(), "!" + what + "\n");
      _exit(1);
    };
    constexpr char kDir[] = "/tmp/list";
    if (unshare(CLONE_NEWNS) != 0) fail(detail::ErrnoText("unshare"));
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(detail::ErrnoText("mount --make-rprivate /"));
    if (mount("sim-list", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0) fail(detail::ErrnoText("mount tmpfs"));
    std::string out;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& [name, content] = files[i];
      const std::filesystem::path path = std::filesystem::path(kDir) / name;
      std::error_code ec;
      std::filesystem::create_directories(path.parent_path(), ec);
      const detail::Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (ec || !fd.valid() || !detail::WriteAll(fd.get(), content)) fail(detail::ErrnoText("cannot write " + path.string()));
      std::string entry_error;
      const auto entry = oxn::archive::ListEntry(kDir, name, &entry_error, offsets[i]);
      if (!entry) {
        std::replace(entry_error.begin(), entry_error.end(), '\n', ' ');
        fail(entry_error);
      }
      out += "+" + *entry + "\n";
    }
    _exit(detail::WriteAll(wr.get(), out) ? 0 : 1);
  }
  wr.Reset();
  std::string text;
  const bool read = detail::ReadAll(rd.get(), &text);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::vector<std::string> entries;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t eol = text.find('\n', pos);
    const std::string line = text.substr(pos, eol - pos);
    pos = eol == std::string::npos ? text.size() : eol + 1;
    if (line.starts_with("!")) {
      *error = line.substr(1);
      return std::nullopt;
    }
    entries.push_back(line.substr(1));
  }
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || entries.size() != files.size()) {
    *error = "the list writer's child failed (wait status " + std::to_string(status) + ")";
    return std::nullopt;
  }
  return entries;
}

}  // namespace

std::string ChecksumEntry(std::string_view name, std::string_view content, std::uint64_t offset) {
  std::string error;
  const auto entries = WriterEntries({{std::string(name), content}}, {offset}, &error);
  if (!entries) {
    ADD_FAILURE() << "cannot make the list entry of " << name << ": " << error;
    return {};
  }
  return entries->front();
}

std::string ChecksumList(const std::map<std::string, std::string>& files, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::pair<std::string, std::string_view>> named;
  std::vector<std::uint64_t> offsets;
  for (const auto& [name, content] : files) {
    named.emplace_back(name, content);
    offsets.push_back(rng());
  }
  std::string error;
  const auto entries = WriterEntries(named, offsets, &error);
  if (!entries) {
    ADD_FAILURE() << "cannot make a checksum list: " << error;
    return {};
  }
  std::string list;
  for (const auto& entry : *entries) list += entry + "\n";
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
