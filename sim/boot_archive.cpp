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
#include <charconv>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive.h"
#include "archive/writer.h"
#include "lib/core/cksum/cksum.h"
#include "lib/core/posix/shell.h"
#include "sim/internal.h"
#include "sim/util.h"

namespace sim {

// Describes an executable at "/usr/bin/cksum". Its shell loops over the arguments only to leave $f
// holding the last one, then runs the program at kSimCksumPath on that single argument.
Stub CksumStandIn() {
  Stub stub;
  stub.path = "/usr/bin/cksum";
  stub.shell = "for f in \"$@\"; do :; done; exec " + oxn::ShellQuote(kSimCksumPath) + " \"$f\"";
  return stub;
}

// Returns the decimal text of the PosixCrc value of content.
std::string CksumStandInCrc(std::string_view content) {
  oxn::cksum::PosixCrc crc;
  crc.Update(content.data(), content.size());
  return std::to_string(crc.Final());
}

namespace {

// Writes content to the new file path (parent directories made).
bool WriteNew(const std::filesystem::path& path, std::string_view content, std::string* error) {
  // A directory creation error is kept in ec and reported together with open and write failures
  // below.
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // O_EXCL and O_NOFOLLOW make the open fail when the path already exists, a symlink included, so
  // an existing file is never overwritten.
  const detail::Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (ec || !fd.valid() || !detail::WriteAll(fd.get(), content)) {
    *error = detail::ErrnoText("cannot write " + path.string());
    return false;
  }
  return true;
}

// Runs work in a child process whose "/tmp" is a fresh tmpfs in a mount namespace of its own,
// so that what work writes there never reaches the host's filesystem and vanishes with the
// child, whatever ends it. work fills *out (handed back) or sets *error and returns false.
std::optional<std::string> InPrivateTmp(const std::function<bool(std::string* out, std::string* error)>& work,
                                        std::string* error) {
  // The pipe carries the child's output, or its failure text, back to the parent. O_CLOEXEC keeps
  // both ends out of programs the work executes.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = detail::ErrnoText("pipe");
    return std::nullopt;
  }
  detail::Fd rd(fds[0]), wr(fds[1]);
  // Flushing stdio before fork keeps buffered output from being written twice, once by each
  // process.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    *error = detail::ErrnoText("fork");
    return std::nullopt;
  }
  if (child == 0) {
    // The child receives SIGKILL if its parent dies, so it does not outlive the test.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    rd.Reset();
    std::string out, failure;
    bool ok = false;
    if (unshare(CLONE_NEWNS) != 0) {
      failure = detail::ErrnoText("unshare");
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failure = detail::ErrnoText("mount --make-rprivate /");
    } else if (mount("sim-private-tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0) {
      failure = detail::ErrnoText("mount tmpfs on /tmp");
    } else {
      ok = work(&out, &failure);
    }
    // Writes out on success or the failure text otherwise, and exits 0 only when the work
    // succeeded and the write completed. _exit skips the atexit handlers and stdio buffers copied
    // from the parent.
    _exit(detail::WriteAll(wr.get(), ok ? out : failure) && ok ? 0 : 1);
  }
  // The parent must close its own write end, or ReadAll would never see end of file.
  wr.Reset();
  std::string text;
  const bool read = detail::ReadAll(rd.get(), &text);
  int status = 0;
  // Retries the wait while it is interrupted by a signal.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The text counts as output only after a complete read and exit status 0. A non-empty text from
  // a child that exited is its failure message; a signal, a crash or an empty text is reported by
  // the raw wait status.
  if (read && WIFEXITED(status) && WEXITSTATUS(status) == 0) return text;
  *error = read && WIFEXITED(status) && !text.empty() ? text
                                                      : "the child failed (wait status " + std::to_string(status) + ")";
  return std::nullopt;
}

// The archive library's list entries of files given by content, each sampled at its offset,
// made on the files laid out in a private tmpfs.
std::optional<std::vector<std::string>> WriterEntries(const std::vector<std::pair<std::string, std::string_view>>& files,
                                                      const std::vector<std::uint64_t>& offsets, std::string* error) {
  // Inside the child, each file is written under "/tmp/list" and its entry is made there, one line
  // per file in input order; offsets must hold one value per file.
  const auto text = InPrivateTmp(
      [&](std::string* out, std::string* failure) {
        constexpr char kDir[] = "/tmp/list";
        for (std::size_t i = 0; i < files.size(); ++i) {
          const auto& [name, content] = files[i];
          if (!WriteNew(std::filesystem::path(kDir) / name, content, failure)) return false;
          const auto entry = oxn::archive::ListEntry(kDir, name, failure, offsets[i]);
          if (!entry) return false;
          *out += *entry + "\n";
        }
        return true;
      },
      error);
  if (!text) return std::nullopt;
  std::vector<std::string> entries;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) entries.push_back(line);
  // A line count different from the file count means an entry spanned lines or went missing, so
  // the whole result is refused.
  if (entries.size() != files.size()) {
    *error = "the list writer gave " + std::to_string(entries.size()) + " entries for " + std::to_string(files.size()) +
             " files";
    return std::nullopt;
  }
  return entries;
}

}  // namespace

// Makes the list entry of a single file. On failure it records a non-fatal gtest failure and
// returns an empty string.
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
  // Draws one offset per file from a Mersenne Twister seeded with seed, in the map's name order,
  // so the same seed gives the same offsets.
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

// Adds the cksum description only when no stub already has the path "/usr/bin/cksum". A test's own
// stub is kept, and repeated calls add it once.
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
    // is_regular_file follows symlinks, so the separate is_symlink test is what leaves out links
    // to regular files.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    // A stream that stopped before end of file means the read failed.
    if (!in.good() && !in.eof()) {
      *error = "cannot read " + it->path().string();
      return false;
    }
    const std::string rel = std::filesystem::relative(it->path(), dir, ec).string();
    scenario.files[scenario.update_dir + "/" + rel] = content.str();
  }
  // An iteration error ends the loop above and is reported here; files read before it have already
  // been added to the scenario.
  if (ec) {
    *error = "cannot read " + dir + ": " + ec.message();
    return false;
  }
  AddCksumStandIn(scenario);
  return true;
}

bool AddCreatedArchive(Scenario& scenario, const ArchiveInputs& inputs, std::string* error) {
  const auto text = InPrivateTmp(
      [&](std::string* out, std::string* failure) {
        const std::filesystem::path in = "/tmp/in";
        // tree writes one input map into a folder under /tmp/in. The comma expression sets
        // *failure and yields false when the folder could not be created.
        const auto tree = [&](const std::map<std::string, std::string>& files, const std::string& dir) {
          std::error_code ec;
          std::filesystem::create_directories(in / dir, ec);
          for (const auto& [name, content] : files) {
            if (!WriteNew(in / dir / name, content, failure)) return false;
          }
          return !ec || (*failure = "cannot create " + (in / dir).string(), false);
        };
        oxn::archive::CreateOptions o;
        o.out = "/tmp/out";
        o.set = inputs.set;
        o.threads = 2;
        // The boot folder is always made, even from an empty map. The tree and packages folders
        // are made only from non-empty maps.
        if (!tree(inputs.boot, "boot")) return false;
        o.boot_dir = in / "boot";
        if (!inputs.system_tree.empty()) {
          if (!tree(inputs.system_tree, "tree")) return false;
          o.system_tree = in / "tree";
        }
        if (!inputs.packages.empty()) {
          if (!tree(inputs.packages, "packages")) return false;
          o.packages_dir = in / "packages";
        }
        // Each single-file input that has a value is written as /tmp/in/single<n>, numbered only
        // over the present ones, in the order system, indexdb, hdpack. With only indexdb and
        // hdpack present, they become single1 and single2.
        const std::pair<const std::optional<std::string>*, std::string*> single[] = {
            {&inputs.system, &o.system_file}, {&inputs.indexdb, &o.indexdb}, {&inputs.hdpack, &o.hdpack}};
        int n = 0;
        for (const auto& [content, option] : single) {
          if (!content->has_value()) continue;
          const std::filesystem::path path = in / ("single" + std::to_string(++n));
          if (!WriteNew(path, **content, failure)) return false;
          *option = path;
        }
        const oxn::archive::CreateResult made = oxn::archive::Create(o);
        if (!made.ok) {
          *failure = made.error;
          return false;
        }
        // Every regular file of the made directory: its name, a NUL, its size, a NUL, its bytes.
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(o.out, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
          if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
          std::string content;
          const detail::Fd fd(open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
          if (!fd.valid() || !detail::ReadAll(fd.get(), &content)) {
            *failure = detail::ErrnoText("cannot read " + it->path().string());
            return false;
          }
          *out += std::filesystem::relative(it->path(), o.out).string() + '\0' + std::to_string(content.size()) + '\0' +
                  content;
        }
        return !ec || (*failure = "cannot read " + o.out + ": " + ec.message(), false);
      },
      error);
  if (!text) return false;
  std::map<std::string, std::string> made;
  // Each record is parsed in turn. For example, a 3-byte file "a" arrives as "a", NUL, "3", NUL
  // and its three bytes: name_end is 1, size_end is 3, and pos moves to 7.
  for (std::size_t pos = 0; pos < text->size();) {
    const std::size_t name_end = text->find('\0', pos);
    const std::size_t size_end = name_end == std::string::npos ? name_end : text->find('\0', name_end + 1);
    if (size_end == std::string::npos) {
      *error = "the made directory came back cut short";
      return false;
    }
    const std::string name = text->substr(pos, name_end - pos);
    std::size_t size = 0;
    const char* digits = text->data() + name_end + 1;
    const auto [end, ec] = std::from_chars(digits, text->data() + size_end, size);
    // The size must be digits all the way to its NUL and must not run past the text, so a
    // truncated reply is rejected.
    if (ec != std::errc() || end != text->data() + size_end || size > text->size() - size_end - 1) {
      *error = "the made directory came back cut short";
      return false;
    }
    made[scenario.update_dir + "/" + name] = text->substr(size_end + 1, size);
    pos = size_end + 1 + size;
  }
  // Files under update_dir are erased first. merge keeps existing keys, so without this step old
  // contents would survive next to the new files.
  std::erase_if(scenario.files, [&](const auto& f) { return f.first.starts_with(scenario.update_dir + "/"); });
  scenario.files.merge(made);
  AddCksumStandIn(scenario);
  return true;
}

// Places each file under dir and adds a checksum.nimb list made by ChecksumList without an
// explicit seed.
void AddBootArchive(Scenario& scenario, const std::string& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [name, content] : files) scenario.files[dir + "/" + name] = content;
  scenario.files[dir + "/checksum.nimb"] = ChecksumList(files);
  AddCksumStandIn(scenario);
}

// Describes an ext2 disk with the files at its root. When with_list is set, a checksum list made
// with seed 2 is added, and that list does not cover itself.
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
  // Each run increments the counter in /.sim/sync-count. Runs up to times append one "X" to the
  // named file under /tmp/bootmnt; with times 2, runs 1 and 2 append and run 3 does nothing.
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
  // The first argument not starting with "-" is the source and the last such argument is the
  // destination; a folder destination gets the source's base name appended. Past the counter
  // limit, or when the condition fails, cat copies the whole file, and the script kills its parent
  // if cat fails.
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
  // Applies to copies from a source matching the pattern's folder and name onto
  // /tmp/bootmnt/<name>. The first times such copies are cut to half, and then the shell that
  // called cp is killed.
  return HalfCopyStandIn("case \"$src\" in */nimbb@ckup/" + name + ") [ \"$dst\" = '/tmp/bootmnt/" + name +
                             "' ];; *) false;; esac",
                         times, "restore-count", "kill -KILL $PPID");
}

Stub KilledInstallCopy(const std::string& name) {
  // Only the first copy of exactly name into /tmp/bootmnt is cut to half. kill -KILL 0 then ends
  // every process in the script's process group.
  return HalfCopyStandIn("[ \"$src\" = '" + name + "' ] && case \"$dst\" in /tmp/bootmnt/*) true;; *) false;; esac",
                         1, "install-count", "kill -KILL 0");
}

std::string BootloaderScript(int exit_status) {
  // The script passes all its arguments to the program at kBootloaderRecorder, then exits with
  // exit_status whatever that program returned.
  return std::string("#!/bin/sh\n") + kBootloaderRecorder + " \"$@\"\nexit " + std::to_string(exit_status) + "\n";
}

Stub BootloaderRecorder() {
  Stub stub;
  // Sets only the path, which is the program that BootloaderScript calls.
  stub.path = kBootloaderRecorder;
  return stub;
}

}  // namespace sim
