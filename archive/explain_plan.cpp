// oxn::archive::ExplainPlan: what a full update would do to this appliance beyond its checks,
// from the updater's own rules (the copy stage's space rule, the boot image table and its removal
// rule, the backup names, the hook tables' build filter) applied to the update directory, the
// target volume and boot partition 2 as they are now. Boot partition 2 is read by a child process
// that mounts it read-only in a mount namespace of its own, below a tmpfs that only that namespace
// sees; the appliance's mounts, its boot lock and "/tmp/bootmnt" are never touched.
#include "archive/explain_plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <linux/magic.h>
#include <poll.h>
#include <regex.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/internal.h"
#include "lib/core/bootlock/boot_lock.h"
#include "lib/core/posix/fd.h"
#include "updater/bootmedia/bootmedia.h"
#include "updater/hooks/hooks.h"
#include "updater/install/install.h"
#include "updater/version.h"

namespace oxn::archive {

namespace {

using Digest = std::array<unsigned char, crypto_generichash_BYTES>;

// One entry of the top directory of a boot partition.
struct PartFile {
  // Taken from the entry's lstat, so a symbolic link is reported as 'l' and not followed.
  char type = 'f';          // 'f' regular file, 'l' symbolic link, 'd' directory, 'o' other
  // For a link, this is the size lstat reports for the link itself.
  std::uint64_t size = 0;   // bytes
  // Filled only for regular files; every comparison that uses it checks that the type is 'f'
  // first.
  Digest digest{};          // content hash (regular files)
};

// What ReadPartition hands back. ok is set only when the child's stream ended with its complete
// record and the child exited with 0. files is keyed by exact name for the plan's lookups.
struct PartitionRead {
  bool ok = false;
  std::string error;
  std::map<std::string, PartFile> files;
};

// Applies to each wait in ReadPartition's read loop: a child that keeps sending is not cut off,
// but one that stays silent this long is killed.
constexpr int kReadTimeoutMs = 120 * 1000;  // a child that hangs on a stuck device is given up
// Mounted over only inside the child's own mount namespace; the appliance's /tmp is left
// untouched.
constexpr const char* kPrivateTmp = "/tmp";
constexpr const char* kPrivateMount = "/tmp/boot";

// Two lowercase hex characters per byte, high nibble first, so byte 0xa5 becomes "a5". ParseDigest
// reads this form back.
std::string HexDigest(const Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Hash of what an open descriptor reads to its end; false on a read error.
bool DigestFd(int fd, Digest* out) {
  // Unkeyed libsodium generic hash over everything the descriptor yields, read 64 KiB at a time
  // with EINTR retried. The digest is complete only when true is returned.
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, out->size());
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    crypto_generichash_update(&state, buf.data(), static_cast<unsigned long long>(n));
  }
  crypto_generichash_final(&state, out->data(), out->size());
  return true;
}

// The same hash over text held in memory, so a rebuilt checksum list can be compared with a
// partition file's digest.
Digest DigestText(std::string_view text) {
  Digest d{};
  crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0);
  return d;
}

// ---- the reading child ----
// Records on the pipe, fields ended by NUL: "F" type size digest name, "E" message, "K" (complete).

void Put(std::string* out, std::initializer_list<std::string_view> fields) {
  // Each field is followed by a NUL, which is what ParseRecords splits on. For example,
  // {"F","f","12",hex,"a.bin"} appends five NUL-ended fields.
  for (std::string_view f : fields) {
    out->append(f);
    out->push_back('\0');
  }
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  // Loops until everything is written, retrying EINTR; a failed or zero-length write returns
  // false.
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Uses the current errno, so it must be called before anything else can change it.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Lists the top directory of the filesystem mounted at dir into out.
bool ListMounted(const char* dir, std::string* out, std::string* error) {
  // Sends one "F" record per entry except "." and "..". Directories are listed but not descended
  // into. It stops at the first entry that cannot be statted or read and sets error; ReadChild
  // then discards the records already appended.
  UniqueFd dfd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* d = dfd ? fdopendir(dfd.get()) : nullptr;
  if (d == nullptr) {
    *error = Errno("cannot open the partition's directory");
    return false;
  }
  (void)dfd.release();  // the stream owns it now
  // Once fdopendir succeeds, the stream owns the descriptor and closedir closes it, so the
  // UniqueFd must let it go or it would be closed twice.
  bool ok = true;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW describes a link on the partition itself, not its target.
    if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      *error = Errno(("cannot stat " + name).c_str());
      ok = false;
      break;
    }
    PartFile f;
    f.type = S_ISREG(st.st_mode) ? 'f' : S_ISLNK(st.st_mode) ? 'l' : S_ISDIR(st.st_mode) ? 'd' : 'o';
    f.size = static_cast<std::uint64_t>(st.st_size);
    if (f.type == 'f') {
      // O_NOFOLLOW keeps the read on the entry itself even if it is swapped for a link after the
      // stat.
      UniqueFd fd(openat(dirfd(d), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd || !DigestFd(fd.get(), &f.digest)) {
        *error = Errno(("cannot read " + name).c_str());
        ok = false;
        break;
      }
    }
    Put(out, {"F", std::string(1, f.type), std::to_string(f.size), HexDigest(f.digest), name});
  }
  closedir(d);
  return ok;
}

// The child (forked from the single-threaded tool): a mount namespace of its own, private from "/" down, a tmpfs on /tmp that only it
// sees, the device mounted read-only below it (ext2, then vfat), its files sent up the pipe.
[[noreturn]] void ReadChild(const char* device, int out) {
  // Every path ends in _exit. A complete run sends the F records followed by "K". Any failure
  // clears what was gathered and sends a single "E" record, so the parent never takes part of a
  // listing for a whole one.
  std::string records;
  std::string error;
  const auto fail = [&](const std::string& why) {
    records.clear();
    Put(&records, {"E", why});
    (void)WriteAll(out, records);
    _exit(1);
  };
  // The private namespace must come first. "/" is then made private recursively, so the tmpfs and
  // the device mount below do not propagate back to the appliance.
  if (unshare(CLONE_NEWNS) != 0) fail(Errno("cannot make a private mount namespace"));
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(Errno("cannot make the mounts private"));
  // Only the mount point directory lives on this tmpfs, so a small size and mode 0700 are enough.
  if (mount("oxn-explain", kPrivateTmp, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700,size=64k") != 0) {
    fail(Errno("cannot mount a private tmpfs"));
  }
  if (mkdir(kPrivateMount, 0700) != 0) fail(Errno("cannot make the private mount point"));
  struct stat st {};
  if (stat(device, &st) != 0) fail(Errno(device));
  if (!S_ISBLK(st.st_mode)) fail(std::string(device) + " is not a block device");
  bool mounted = false;
  int err = 0;
  // err keeps the error of the last type tried. EBUSY stops the loop, because trying vfat on a
  // device that is in use would not help.
  for (const char* type : {"ext2", "vfat"}) {
    // Read-only: nothing is written to the device, and an ext2 mount never replays a journal
    // (a filesystem that needs one is refused).
    if (mount(device, kPrivateMount, type, MS_RDONLY | MS_SILENT | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) {
      mounted = true;
      break;
    }
    err = errno;
    if (err == EBUSY) break;
  }
  if (!mounted) {
    // Puts the mount's error back, so Errno reports it and not the error of a later call.
    errno = err;
    std::string why = Errno((std::string("cannot mount ") + device + " read-only").c_str());
    if (err == EBUSY) why += " (mounted for writing elsewhere, by an update that runs now?)";
    fail(why);
  }
  if (!ListMounted(kPrivateMount, &records, &error)) {
    (void)umount2(kPrivateMount, MNT_DETACH);
    // The mount was already detached on the line before. The namespace ends with the child in any
    // case.
    fail(error);
  }
  (void)umount2(kPrivateMount, MNT_DETACH);
  Put(&records, {"K"});
  _exit(WriteAll(out, records) ? 0 : 1);
}

bool ParseDigest(std::string_view hex, Digest* d) {
  // Exactly two hex characters per digest byte; any other length rejects the record.
  if (hex.size() != d->size() * 2) return false;
  for (size_t i = 0; i < d->size(); ++i) {
    unsigned v = 0;
    if (std::sscanf(std::string(hex.substr(2 * i, 2)).c_str(), "%2x", &v) != 1) return false;
    (*d)[i] = static_cast<unsigned char>(v);
  }
  return true;
}

// Splits the stream at NUL bytes, then walks the records. "E" ends the walk with its message, "K"
// ends it with ok, and "F" needs four more fields. An unknown record, a bad digest, or fields
// running out before "K" give an empty listing and "ended early", as when the child was killed
// while writing.
PartitionRead ParseRecords(const std::string& data) {
  PartitionRead r;
  std::vector<std::string_view> fields;
  for (size_t start = 0; start < data.size();) {
    const size_t end = data.find('\0', start);
    if (end == std::string::npos) break;  // a cut record is no record
    fields.emplace_back(data.data() + start, end - start);
    start = end + 1;
  }
  for (size_t i = 0; i < fields.size();) {
    // An "E" with no message field falls through, is not "F", and ends as "ended early".
    if (fields[i] == "E" && i + 1 < fields.size()) {
      r.error = std::string(fields[i + 1]);
      return r;
    }
    if (fields[i] == "K") {
      r.ok = true;
      return r;
    }
    if (fields[i] != "F" || i + 4 >= fields.size()) break;
    PartFile f;
    f.type = fields[i + 1].empty() ? 'o' : fields[i + 1][0];
    f.size = std::strtoull(std::string(fields[i + 2]).c_str(), nullptr, 10);
    if (!ParseDigest(fields[i + 3], &f.digest)) break;
    r.files[std::string(fields[i + 4])] = f;
    i += 5;
  }
  r.files.clear();
  r.error = "the partition's listing ended early";
  return r;
}

// Reads the top directory of the boot partition on device without changing the appliance.
PartitionRead ReadPartition(const char* device) {
  // Forks ReadChild and collects its stream through a pipe. When the pipe or the fork fails, the
  // error is reported and no child runs.
  PartitionRead r;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    r.error = Errno("cannot make a pipe");
    return r;
  }
  UniqueFd in(fds[0]), out(fds[1]);
  const pid_t pid = fork();
  if (pid < 0) {
    r.error = Errno("cannot fork");
    return r;
  }
  if (pid == 0) {
    // The child closes its read end; ReadChild never returns.
    in.reset();
    ReadChild(device, out.get());
  }
  // Closing the parent's write end lets the read loop see end of file once the child has exited.
  out.reset();
  std::string data;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    pollfd p{in.get(), POLLIN, 0};
    const int ready = poll(&p, 1, kReadTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    // Zero ready means the wait ran out. A poll error other than EINTR is treated the same way and
    // also kills the child.
    if (ready <= 0) {
      timed_out = true;
      break;
    }
    const ssize_t n = read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  // The child is reaped in every case, after SIGKILL when it timed out, so no zombie is left.
  if (timed_out) (void)kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    r.error = "reading the partition took too long";
    return r;
  }
  r = ParseRecords(data);
  // A complete listing from a child that did not exit with 0 is not trusted; it is replaced by a
  // failure.
  if (r.ok && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    r = PartitionRead{};
    r.error = "the reading child failed";
  }
  // Covers an "E" record whose message is empty.
  if (!r.ok && r.error.empty()) r.error = "the reading child failed";
  return r;
}

// ---- the archive side ----

// Opens a file of the update directory for reading as the flash stage reaches it (following
// links), but only when it is a regular file: a FIFO or device planted there must not stall or
// flood the plan.
UniqueFd OpenRegular(const std::string& path, struct stat* st) {
  // The type is checked on the opened descriptor rather than by path, so what is read is what was
  // checked. O_NONBLOCK lets the open itself return at once for a FIFO.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd || fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode)) return UniqueFd();
  return fd;
}

struct ArchiveFile {
  bool present = false;
  std::uint64_t size = 0;
  std::string path;
};

// A file of the update directory as the flash stage sees it (stat and cp follow links).
ArchiveFile LookArchive(const std::string& dir, std::string_view name) {
  // path is built even for an absent file. present and size come only from a stat that succeeded,
  // and any stat failure counts as absent.
  ArchiveFile a;
  a.path = dir + "/" + std::string(name);
  struct stat st {};
  if (stat(a.path.c_str(), &st) != 0) return a;
  a.present = true;
  a.size = static_cast<std::uint64_t>(st.st_size);
  return a;
}

// Whether the archive's file has the content that a partition file has (read only when the sizes
// agree: a system archive of hundreds of MiB is not read for nothing).
bool SameContent(const ArchiveFile& a, const PartFile& f) {
  // The size check comes first, and a partition entry that is not a regular file never matches. An
  // open or read failure on the archive side counts as different content, so the plan reports a
  // replacement.
  if (f.type != 'f' || f.size != a.size) return false;
  struct stat st {};
  UniqueFd fd = OpenRegular(a.path, &st);
  Digest d{};
  return fd && DigestFd(fd.get(), &d) && d == f.digest;
}

// The lines of the archive's list that "/bin/grep -i PATTERN checksum.nimb" prints (a basic
// regular expression, case ignored), each ended by a line feed; nothing when grep would find
// none or cannot read the list.
std::optional<std::string> SelectLines(const std::string& list, const char* pattern) {
  // Each line is matched alone, without its line feed, and a last line without a line feed still
  // counts. A pattern that does not compile gives nothing, as when no line matches.
  regex_t re;
  if (regcomp(&re, pattern, REG_ICASE | REG_NOSUB) != 0) return std::nullopt;
  std::string out;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('\n', start);
    if (end == std::string::npos) end = list.size();
    const std::string line = list.substr(start, end - start);
    if (regexec(&re, line.c_str(), 0, nullptr, 0) == 0) out += line + "\n";
    start = end + 1;
  }
  regfree(&re);
  if (out.empty()) return std::nullopt;
  return out;
}

// The third field (the name) of each list line.
std::vector<std::string> ListNames(const std::string& lines) {
  // Fields are separated by whitespace, so a name is cut at its first space. Lines with fewer than
  // three fields are skipped, and a name longer than 511 characters keeps only its first 511.
  std::vector<std::string> names;
  size_t start = 0;
  while (start < lines.size()) {
    const size_t end = lines.find('\n', start);
    char crc[64], size[64], name[512];
    const std::string line = lines.substr(start, end - start);
    if (std::sscanf(line.c_str(), "%63s %63s %511s", crc, size, name) == 3) names.emplace_back(name);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return names;
}

// 16 MiB. It is checked against the stat size and again while reading, because the file can grow
// in between.
constexpr off_t kListMaxBytes = 16 << 20;  // far beyond any checksum list

// The whole content of a regular file. Nothing is returned when the file is not regular, is larger
// than kListMaxBytes, or a read fails.
std::optional<std::string> ReadText(const std::string& path) {
  struct stat st {};
  UniqueFd fd = OpenRegular(path, &st);
  if (!fd || st.st_size > kListMaxBytes) return std::nullopt;
  std::string text;
  char buf[8192];
  for (ssize_t n; (n = read(fd.get(), buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > static_cast<size_t>(kListMaxBytes)) return std::nullopt;
  }
  return text;
}

struct VolumeStat {
  // f_bavail is the space an unprivileged user may use, in whole KiB and rounded down.
  std::uint64_t free_kib = 0;  // as the copy stage measures it
  std::uint64_t block = 4096;
  bool tmpfs = false;
};

std::optional<VolumeStat> StatVolume(const std::string& volume) {
  struct statfs fs {};
  if (statfs(volume.c_str(), &fs) != 0) return std::nullopt;
  VolumeStat v;
  // The product is computed in 128 bits so it cannot overflow before the shift, then clamped to
  // UINT64_MAX. For example, f_bsize 4096 and f_bavail 1000 give 4,096,000 bytes, which is 4000
  // KiB.
  const unsigned __int128 kib = (static_cast<unsigned __int128>(fs.f_bsize) * fs.f_bavail) >> 10;
  v.free_kib = kib > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(kib);
  v.block = fs.f_bsize > 0 ? static_cast<std::uint64_t>(fs.f_bsize) : 4096;
  v.tmpfs = fs.f_type == TMPFS_MAGIC;
  return v;
}

// ---- the plan's parts ----

void PlanBoot(const std::string& dir, bool emmc_boot, const PartitionRead& part, PlanResult* plan) {
  // Lists entries in the order the flash stage acts. Old tool archives and staged copies are
  // removed first, then each table row is handled, then the checksum list is rebuilt. Every
  // non-directory file not yet named is finally listed as left. When the partition was not read,
  // entries carry no old sizes and their notes say so.
  BootPlan& boot = plan->boot;
  struct stat st {};
  // Any entry named noflashupdate, even a dangling link, turns the flash stage off; ExplainPlan
  // applies the same test.
  boot.flash_runs = lstat((dir + "/noflashupdate").c_str(), &st) != 0;
  boot.partition_read = part.ok;
  boot.read_error = part.error;
  // Lets left_overs skip names that an entry already covers, so no partition file is listed twice.
  std::set<std::string> told;  // partition files that have an entry
  const auto old_size = [&](const std::string& name) -> std::optional<std::uint64_t> {
    const auto it = part.files.find(name);
    if (it == part.files.end()) return std::nullopt;
    return it->second.size;
  };
  const auto add = [&](const std::string& name, BootAction action, std::optional<std::uint64_t> before,
                       std::optional<std::uint64_t> after, std::string note = {}) {
    boot.files.push_back({name, action, before, after, std::move(note)});
    // Only names the partition holds are recorded, because only those could show up again in
    // left_overs.
    if (part.files.count(name) != 0) told.insert(name);
  };
  // Directories are never listed as left over.
  const auto left_overs = [&] {
    for (const auto& [name, f] : part.files) {
      if (f.type != 'd' && told.count(name) == 0) add(name, BootAction::kLeft, f.size, f.size);
    }
  };
  if (!boot.flash_runs) {
    left_overs();
    return;
  }

  // A required row whose file is absent stops the stage before anything changes, so only the
  // untouched partition files are listed.
  for (const BOOT_PATCH_INFO& row : UPDTBootPatchTable()) {
    if (row.required != 0 && !LookArchive(dir, row.szPatchName).present) {
      boot.stop = std::string("the archive lacks ") + row.szPatchName +
                  ": the flash stage would end the run (status 19) before changing the partition";
      left_overs();
      return;
    }
  }

  // Old network-tool archives go first.
  for (const char* name : UPDTBootOldToolArchives()) {
    // Listed only when the partition holds the file; an unread partition has no files, so nothing
    // is listed.
    if (const auto size = old_size(name)) add(name, BootAction::kRemoved, size, std::nullopt, "old network-tool archive");
  }
  // Staged copies left by an interrupted run are removed before the install stages again.
  for (const BOOT_PATCH_INFO& row : UPDTBootPatchTable()) {
    const std::string staged = std::string(row.szPatchName) + kBootStagedSuffix;
    if (const auto size = old_size(staged)) {
      add(staged, BootAction::kRemoved, size, std::nullopt, "staged copy left by an interrupted update");
    }
  }

  // Read once. When the list is missing or unreadable, every installed row ends up in unlisted.
  const auto list = ReadText(dir + "/" + kList);
  std::string new_list;
  for (const BOOT_PATCH_INFO& row : UPDTBootPatchTable()) {
    const std::string patch = row.szPatchName;
    const std::string partname = row.szPartName;
    if (partname == kList) continue;  // the list is rebuilt below
    const ArchiveFile a = LookArchive(dir, patch);
    if (!a.present) {
      // For a read partition, the sizes are the partition's own. The file under the row's
      // partition name is listed too when that name differs and exists.
      if (part.ok) {
        add(patch, BootAction::kSkipped, old_size(patch), old_size(patch), "absent from the archive");
        if (partname != patch && old_size(partname)) {
          add(partname, BootAction::kSkipped, old_size(partname), old_size(partname), "absent from the archive");
        }
      } else {
        add(patch, BootAction::kSkipped, std::nullopt, std::nullopt, "absent from the archive");
      }
      continue;
    }
    // Presence is checked before removal, so a removal row whose archive file is absent is
    // reported as skipped, not removed.
    if (UPDTBootRowIsRemoval(row, emmc_boot)) {
      if (!part.ok) {
        add(patch, BootAction::kRemoved, std::nullopt, std::nullopt, "if the partition holds it");
      } else if (const auto size = old_size(patch)) {
        add(patch, BootAction::kRemoved, size, std::nullopt);
      }
      continue;
    }
    // Selected lines are appended in table order, which is the order the rebuilt list holds.
    const auto lines = list ? SelectLines(*list, UPDTBootRowListPattern(row)) : std::nullopt;
    if (lines) {
      new_list += *lines;
    } else {
      boot.unlisted.push_back(patch);
    }
    // Without a listing, the row can only be announced as added, with the archive's size.
    if (!part.ok) {
      add(patch, BootAction::kAdded, std::nullopt, a.size, "replaces the partition's copy if it holds one");
    } else if (const auto it = part.files.find(patch); it == part.files.end()) {
      add(patch, BootAction::kAdded, std::nullopt, a.size);
    } else if (SameContent(a, it->second)) {
      add(patch, BootAction::kUnchanged, a.size, a.size);
    } else {
      add(patch, BootAction::kReplaced, it->second.size, a.size);
    }
    // A row installed under a different name leaves the old partition file in place, and the new
    // list no longer names it.
    if (partname != patch && part.ok && old_size(partname)) {
      add(partname, BootAction::kLeft, old_size(partname), old_size(partname),
          "the archive's file is installed as " + patch + "; the new list does not name " + partname);
    }
  }

  // The partition's list: the selected lines.
  if (!part.ok) {
    // Its new size is the length of the rebuilt text.
    add(kList, BootAction::kAdded, std::nullopt, new_list.size(), "the selected lines of the archive's list");
  } else if (const auto it = part.files.find(kList); it == part.files.end()) {
    add(kList, BootAction::kAdded, std::nullopt, new_list.size());
  } else if (it->second.type == 'f' && it->second.size == new_list.size() && it->second.digest == DigestText(new_list)) {
    add(kList, BootAction::kUnchanged, new_list.size(), new_list.size());
  } else {
    add(kList, BootAction::kReplaced, it->second.size, new_list.size());
  }
  // Keeps only the name field of each selected line; a line "1234 5678 boot.img" contributes
  // "boot.img".
  boot.new_list = ListNames(new_list);
  left_overs();
}

// Estimates what the flash stage's backup adds to the target volume: each partition file named by
// a row whose archive file is present, plus one block for a new folder on a non-tmpfs volume,
// minus the blocks of earlier copies it replaces. It must run after PlanBoot, whose flash_runs and
// stop it reads.
void PlanBackup(const std::string& dir, const PartitionRead& part, const std::optional<VolumeStat>& volume,
                PlanResult* plan) {
  BackupPlan& backup = plan->backup;
  backup.folder = plan->target_volume + "/" + kBootBackupFolder;
  if (volume) backup.free_kib = volume->free_kib;
  // Without a readable partition nothing is known to back up; PlanText then reports the backup as
  // unknown.
  backup.runs = plan->boot.flash_runs && plan->boot.stop.empty() && part.ok;
  if (!backup.runs) return;
  const std::uint64_t block = volume ? volume->block : 4096;
  std::uint64_t growth = 0, freed = 0;
  struct stat st {};
  const bool folder_exists = lstat(backup.folder.c_str(), &st) == 0;
  if (!folder_exists && volume && !volume->tmpfs) growth += block;  // a new directory's block
  for (const BOOT_PATCH_INFO& row : UPDTBootPatchTable()) {
    if (!LookArchive(dir, row.szPatchName).present) continue;
    for (const std::string_view name : UPDTBootRowPartNames(row)) {
      const auto it = part.files.find(std::string(name));
      if (it == part.files.end()) continue;
      backup.files.emplace_back(std::string(name), it->second.size);
      backup.bytes += it->second.size;
      // Rounded up to whole blocks; 5000 bytes with 4096-byte blocks counts 8192.
      growth += (it->second.size + block - 1) / block * block;
      // A copy of an earlier run under the same name is removed first.
      if (folder_exists && lstat((backup.folder + "/" + std::string(name)).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // st_blocks counts 512-byte units whatever the filesystem's block size.
        freed += static_cast<std::uint64_t>(st.st_blocks) * 512;
      }
    }
  }
  // Rounded up to KiB and never below zero. Growth 12288 with 4096 freed gives 8 KiB, and more
  // freed than grown gives 0.
  backup.growth_kib = growth > freed ? (growth - freed + 1023) / 1024 : 0;
}

// Decides through CheckArchiveMethod whether the system archive would be decompressed or moved. It
// must run after PlanBackup, whose growth is reserved from the free space.
void PlanCopy(const std::string& dir, const std::optional<VolumeStat>& volume, PlanResult* plan) {
  CopyPlan& copy = plan->copy;
  struct stat st {};
  // lstat checks presence only; a link counts as present.
  copy.archive_present = lstat((dir + "/" + kSystem).c_str(), &st) == 0;
  if (volume) copy.free_now_kib = volume->free_kib;
  PATCH_VERSION_INFO patch{};
  int code = 0;
  copy.version_read = UPDTPatchVersionGet(dir.c_str(), &patch, &code) >= 0;
  // PlanText and PlanJson match "no sizes" and the other why strings below by their exact text, so
  // they must change together.
  if (!copy.version_read) {
    plan->errors.push_back("VERSION is not accepted by the updater (reader code " + std::to_string(code) + ")");
    copy.why = "no sizes";
  }
  if (!copy.archive_present || !copy.version_read) return;
  // The copy stage looks after the flash stage has filled the backup folder on the same volume.
  const std::uint64_t reserved = plan->backup.runs ? plan->backup.growth_kib : 0;
  // Assigns a why to each outcome of the check. A value not named in the switch leaves why empty,
  // and PlanText then shows empty parentheses.
  const ArchiveMethodCheck check = CheckArchiveMethod(patch, plan->target_volume, plan->force_decompress, reserved);
  copy.decompress = check.method == ArchiveMethod::kDecompress;
  copy.need_kib = check.needKiB;
  switch (check.why) {
    case ArchiveMethodWhy::kForced: copy.why = "forced by -x"; break;
    case ArchiveMethodWhy::kBadSizes: copy.why = "bad sizes"; break;
    case ArchiveMethodWhy::kNoStatfs: copy.why = "no statfs"; break;
    case ArchiveMethodWhy::kRoom: copy.why = "room"; break;
    case ArchiveMethodWhy::kShort: copy.why = "short"; break;
  }
  // Only these two outcomes carry the required and free figures that the text compares.
  if (check.why == ArchiveMethodWhy::kRoom || check.why == ArchiveMethodWhy::kShort) {
    copy.required_kib = check.requiredKiB;
    copy.free_kib = check.freeKiB;
  }
}

void AddHooks(const HOOK_ENTRY* table, const char* kind, std::uint32_t build, PlanResult* plan) {
  // The table ends at the first row with a null action. Rows are numbered from 1, and
  // HookRowSelected marks each one as run or skipped for the installed build.
  for (int i = 0; table[i].action != nullptr; ++i) {
    HookInfo row = HookRowInfo(table[i], kind, i + 1);
    plan->hooks.push_back({std::move(row.kind), row.row, std::move(row.action), std::move(row.type),
                           row.build_threshold, HookRowSelected(table[i], build)});
  }
}

// A byte count, or "size unknown" when the size is absent.
std::string Size(std::optional<std::uint64_t> bytes) {
  return bytes ? std::to_string(*bytes) + " bytes" : std::string("size unknown");
}

// Leaves the key out entirely when the value is absent, unlike ExplainJson's null members.
void AddOptional(json_object* o, const char* key, std::optional<std::uint64_t> v) {
  if (v) json_object_object_add(o, key, json_object_new_int64(static_cast<std::int64_t>(*v)));
}

}  // namespace

const char* BootActionName(BootAction action) {
  switch (action) {
    case BootAction::kReplaced: return "replaced";
    case BootAction::kAdded: return "added";
    case BootAction::kUnchanged: return "unchanged";
    case BootAction::kRemoved: return "removed";
    case BootAction::kSkipped: return "skipped";
    case BootAction::kLeft: return "left";
  }
  // Reached only for a value outside the enumeration.
  return "?";
}

// Builds the plan in a fixed order: the partition read (only when the flash stage runs), the
// volume stat, then boot, backup, copy and hooks. Each later part reads what the earlier ones set.
// Problems that do not stop the plan are collected in plan.errors.
PlanResult ExplainPlan(const std::string& dir, int installed_build, const std::string& target_volume, bool emmc_boot,
                       bool force_decompress) {
  PlanResult plan;
  plan.dir = dir;
  plan.target_volume = target_volume;
  plan.installed_build = installed_build;
  plan.emmc_boot = emmc_boot;
  plan.force_decompress = force_decompress;

  // ListMounted and SameContent depend on the hash. A failed initialisation is reported and the
  // plan goes on.
  if (sodium_init() < 0) plan.errors.push_back("cannot initialise the content hash");
  struct stat st {};
  const bool flash_runs = lstat((dir + "/noflashupdate").c_str(), &st) != 0;
  PartitionRead part;
  if (flash_runs) {
    // The reading child is forked after sodium_init and inherits its initialised state.
    part = ReadPartition(kBootDevice2);
  } else {
    part.error = "not read: the flash stage does not run";
  }
  const auto volume = StatVolume(target_volume);
  // errno is still the one statfs left.
  if (!volume) plan.errors.push_back("cannot read the free space of " + target_volume + ": " + std::strerror(errno));

  PlanBoot(dir, emmc_boot, part, &plan);
  PlanBackup(dir, part, volume, &plan);
  PlanCopy(dir, volume, &plan);
  const auto build = static_cast<std::uint32_t>(installed_build);
  AddHooks(g_preHookTable, "pre", build, &plan);
  AddHooks(g_postHookTable, "post", build, &plan);
  return plan;
}

std::string PlanText(const PlanResult& plan) {
  // The sections follow in a fixed order: copy stage, boot partition, backup, hooks. The exact why
  // strings of the copy plan select the explanation shown.
  std::string out = "plan (what the update would do when nothing refuses it):\n";
  char line[1024];
  for (const auto& e : plan.errors) out += "  error: " + e + "\n";

  const CopyPlan& c = plan.copy;
  if (!c.archive_present) {
    out += "  copy stage: no hda1.tgz in the update directory, nothing placed for the system\n";
  } else if (c.why == "no sizes") {
    out += "  copy stage: decompress or move undecided (VERSION cannot be read)\n";
  } else {
    const std::string what = c.decompress ? "decompressed to " + plan.target_volume + "/NimbUpgrade.tar"
                                          : "moved to " + plan.target_volume + "/NimbUpgrade.tar.gz";
    std::string why;
    if (c.why == "forced by -x") {
      why = "forced by -x";
    } else if (c.why == "bad sizes") {
      why = "the sizes of VERSION sum to " + std::to_string(c.need_kib) + " KiB";
    } else if (c.why == "no statfs") {
      why = "the free space of " + plan.target_volume + " cannot be read";
    } else if (c.required_kib && c.free_kib) {
      std::snprintf(line, sizeof line, "required %" PRIu64 " KiB %s free %" PRIu64 " KiB at the copy stage",
                    *c.required_kib, c.decompress ? "<=" : ">", *c.free_kib);
      why = line;
      // The free space now differs from the copy stage's figure when the backup's growth was
      // reserved first.
      if (c.free_now_kib && *c.free_now_kib != *c.free_kib) why += ", " + std::to_string(*c.free_now_kib) + " KiB now";
    }
    out += "  copy stage: hda1.tgz would be " + what + " (" + why + ")\n";
  }

  const BootPlan& b = plan.boot;
  if (!b.flash_runs) {
    out += "  boot partition 2: unchanged (noflashupdate: the flash stage does not run)\n";
  } else {
    out += "  boot partition 2";
    out += b.partition_read ? ":\n" : " (cannot be read: " + b.read_error + "; what the archive would install):\n";
    if (!b.stop.empty()) out += "    stops: " + b.stop + "\n";
    for (const auto& f : b.files) {
      std::string sizes;
      switch (f.action) {
        case BootAction::kReplaced: sizes = Size(f.old_size) + " -> " + Size(f.new_size); break;
        case BootAction::kAdded: sizes = Size(f.new_size); break;
        // Removed entries show the old size only when it is known.
        case BootAction::kRemoved: sizes = f.old_size ? Size(f.old_size) : ""; break;
        default: sizes = f.old_size ? Size(f.old_size) : ""; break;
      }
      out += "    " + f.name + ": " + BootActionName(f.action) + (sizes.empty() ? "" : " (" + sizes + ")") +
             (f.note.empty() ? "" : ", " + f.note) + "\n";
    }
    // With a stop the list is never rebuilt, so neither the list nor the unlisted rows are shown.
    if (b.stop.empty()) {
      std::string names;
      for (const auto& n : b.new_list) names += (names.empty() ? "" : ", ") + n;
      out += "    new checksum list: " + (names.empty() ? std::string("(empty)") : names) + "\n";
      for (const auto& u : b.unlisted) {
        out += "    no line of the archive's checksum list names " + u + ": the install would fail (status 16)\n";
      }
    }
  }

  const BackupPlan& k = plan.backup;
  if (k.runs) {
    out += "  backup to " + k.folder + ": " + std::to_string(k.files.size()) + " files, " + std::to_string(k.bytes) +
           " bytes (adds about " + std::to_string(k.growth_kib) + " KiB; " +
           (k.free_kib ? std::to_string(*k.free_kib) + " KiB free" : std::string("free space unknown")) + ")\n";
  } else {
    // When the flash stage runs and nothing stops it, a backup that does not run can only mean the
    // partition was unreadable.
    out += "  backup to " + k.folder + ": " +
           (b.flash_runs && b.stop.empty() ? std::string("unknown (the partition cannot be read)") : "none") + "\n";
  }

  out += "  hooks for installed build " + std::to_string(plan.installed_build) + ":\n";
  for (const auto& h : plan.hooks) {
    // snprintf cuts a row longer than the 1024-byte buffer.
    std::snprintf(line, sizeof line, "    %s %d %s (%s): %s\n", h.kind.c_str(), h.row, h.action.c_str(), h.type.c_str(),
                  h.runs ? "runs" : ("skipped (only up to build " + std::to_string(h.build_threshold) + ")").c_str());
    out += line;
  }
  return out;
}

void PlanJson(const PlanResult& plan, json_object* into) {
  // Adds nothing when there is no object to add to.
  if (into == nullptr) return;
  json_object* p = json_object_new_object();
  json_object* errors = json_object_new_array();
  for (const auto& e : plan.errors) json_object_array_add(errors, json_object_new_string(e.c_str()));
  json_object_object_add(p, "errors", errors);
  json_object_object_add(p, "target_volume", json_object_new_string(plan.target_volume.c_str()));

  const CopyPlan& c = plan.copy;
  json_object* copy = json_object_new_object();
  json_object_object_add(copy, "archive_present", json_object_new_boolean(c.archive_present));
  if (c.archive_present) {
    // The same three cases as in PlanText: undecided, decompress or move.
    json_object_object_add(copy, "method",
                           json_object_new_string(c.why == "no sizes" ? "undecided" : c.decompress ? "decompress" : "move"));
    json_object_object_add(copy, "why", json_object_new_string(c.why.c_str()));
    json_object_object_add(copy, "need_kib", json_object_new_int64(c.need_kib));
    AddOptional(copy, "required_kib", c.required_kib);
    AddOptional(copy, "free_kib", c.free_kib);
  }
  // Added even when the archive is absent.
  AddOptional(copy, "free_now_kib", c.free_now_kib);
  json_object_object_add(p, "copy", copy);

  const BootPlan& b = plan.boot;
  json_object* boot = json_object_new_object();
  json_object_object_add(boot, "flash_runs", json_object_new_boolean(b.flash_runs));
  json_object_object_add(boot, "partition_read", json_object_new_boolean(b.partition_read));
  // The error is present only when the partition was not read.
  if (!b.partition_read) json_object_object_add(boot, "read_error", json_object_new_string(b.read_error.c_str()));
  if (!b.stop.empty()) json_object_object_add(boot, "stop", json_object_new_string(b.stop.c_str()));
  json_object* files = json_object_new_array();
  for (const auto& f : b.files) {
    json_object* e = json_object_new_object();
    json_object_object_add(e, "name", json_object_new_string(f.name.c_str()));
    json_object_object_add(e, "action", json_object_new_string(BootActionName(f.action)));
    AddOptional(e, "old_size", f.old_size);
    AddOptional(e, "new_size", f.new_size);
    if (!f.note.empty()) json_object_object_add(e, "note", json_object_new_string(f.note.c_str()));
    json_object_array_add(files, e);
  }
  json_object_object_add(boot, "files", files);
  json_object* list = json_object_new_array();
  for (const auto& n : b.new_list) json_object_array_add(list, json_object_new_string(n.c_str()));
  json_object_object_add(boot, "new_list", list);
  json_object* unlisted = json_object_new_array();
  for (const auto& n : b.unlisted) json_object_array_add(unlisted, json_object_new_string(n.c_str()));
  json_object_object_add(boot, "unlisted", unlisted);
  json_object_object_add(p, "boot", boot);

  const BackupPlan& k = plan.backup;
  json_object* backup = json_object_new_object();
  json_object_object_add(backup, "folder", json_object_new_string(k.folder.c_str()));
  json_object_object_add(backup, "runs", json_object_new_boolean(k.runs));
  json_object* kfiles = json_object_new_array();
  for (const auto& [name, bytes] : k.files) {
    json_object* e = json_object_new_object();
    json_object_object_add(e, "name", json_object_new_string(name.c_str()));
    json_object_object_add(e, "size", json_object_new_int64(static_cast<std::int64_t>(bytes)));
    json_object_array_add(kfiles, e);
  }
  json_object_object_add(backup, "files", kfiles);
  json_object_object_add(backup, "bytes", json_object_new_int64(static_cast<std::int64_t>(k.bytes)));
  json_object_object_add(backup, "growth_kib", json_object_new_int64(static_cast<std::int64_t>(k.growth_kib)));
  AddOptional(backup, "free_kib", k.free_kib);
  json_object_object_add(p, "backup", backup);

  json_object* hooks = json_object_new_array();
  for (const auto& h : plan.hooks) {
    json_object* e = HookRowJson(h.kind, h.row, h.action, h.type, h.build_threshold);
    json_object_object_add(e, "runs", json_object_new_boolean(h.runs));
    json_object_array_add(hooks, e);
  }
  json_object_object_add(p, "hooks", hooks);
  // The caller's object takes ownership of the plan's tree.
  json_object_object_add(into, "plan", p);
}

}  // namespace oxn::archive
