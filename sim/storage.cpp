// Storage pieces of the appliance sandbox: the sfdisk stand-in, the RAID system device and
// volumes filled to a chosen free space.
#include "sim/storage.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cstdio>

#include "sim/util.h"

namespace sim {
namespace {

// Single-quoted for /bin/sh.
std::string Quote(const std::string& text) {
  // Each single quote becomes '\'' (close the quote, add an escaped quote, reopen), so it's
  // becomes 'it'\''s'.
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// f_bavail times f_frsize is the space open to unprivileged users; block is returned for
// FillVolume's multiple check.
bool Available(const std::string& path, std::uint64_t* bytes, std::uint64_t* block, std::string* error) {
  struct statvfs st{};
  if (statvfs(path.c_str(), &st) != 0) {
    *error = detail::ErrnoText("statvfs " + path);
    return false;
  }
  *bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  *block = st.f_frsize;
  return true;
}

}  // namespace

std::string SfdiskLine(const Partition& p) {
  if (p.line) return *p.line;
  char type[16];
  // Hex without a prefix, so 0xfd prints as "fd".
  std::snprintf(type, sizeof type, "%x", p.type);
  // The end sector is inclusive: start 2048 with 4980480 sectors gives end 4982527. Zero sectors
  // gives end = start, not start - 1.
  const std::uint64_t end = p.sectors == 0 ? p.start : p.start + p.sectors - 1;
  return p.disk + std::to_string(p.number) + "   " + std::to_string(p.start) + "   " + std::to_string(end) + "   " +
         std::to_string(p.sectors) + "  " + type + "  " + p.type_name + "\n";
}

Stub SfdiskStub(const std::vector<Partition>& table, int exit_status) {
  // Acts only on exactly four arguments, joined as "$1 $2 $3 $4". So "-l -uS -N1 /dev/sda" matches
  // partition 1's pattern, and anything else falls through esac and prints nothing.
  std::string snippet = "[ \"$#\" -eq 4 ] || exit 0\ncase \"$1 $2 $3 $4\" in\n";
  for (const Partition& p : table) {
    // Quoting makes each pattern match literally. printf '%s' prints the line without interpreting
    // backslashes or percent signs.
    snippet += Quote("-l -uS -N" + std::to_string(p.number) + " " + p.disk) + ") printf '%s' " +
               Quote(SfdiskLine(p)) + " ;;\n";
  }
  snippet += "esac\n";
  Stub stub;
  stub.path = "/sbin/sfdisk";
  stub.answer.exit_status = exit_status;
  stub.shell = snippet;
  return stub;
}

void AddSfdiskStub(Scenario& scenario) {
  // A stub for "/sbin/sfdisk" already in the scenario is left as it is.
  for (const Stub& stub : scenario.stubs) {
    if (stub.path == "/sbin/sfdisk") return;
  }
  scenario.stubs.push_back(SfdiskStub(scenario.partitions));
}

std::vector<Partition> UsualSystemDisk() {
  return {
      {"/dev/sda", 1, 2048, 4980480, 0xfd, "Linux raid autodetect", std::nullopt},
      {"/dev/sda", 2, 4982528, 4194304, 0xfd, "Linux raid autodetect", std::nullopt},
      {"/dev/sda", 3, 9437184, 1942000000, 0xfd, "Linux raid autodetect", std::nullopt},
  };
}

Disk RaidSystemDevice(std::uint64_t size_bytes, const std::map<std::string, std::string>& files) {
  Disk disk;
  disk.dev_path = "/dev/md0";
  disk.fs_type = "ext4";
  disk.size_bytes = size_bytes;
  disk.files = files;
  return disk;
}

bool RemountReadOnlyVolumes(const Scenario& scenario, std::string* error) {
  for (const Volume& volume : scenario.volumes) {
    if (!volume.read_only) continue;
    // MS_REMOUNT with null source and type changes the flags of the existing mount in place. On
    // failure, volumes handled earlier stay read-only.
    if (mount(nullptr, volume.mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      *error = detail::ErrnoText("remount read-only " + volume.mount_point);
      return false;
    }
  }
  return true;
}

bool FillVolume(Sandbox& box, const std::string& mount_point, std::uint64_t free_bytes, std::string* error) {
  const std::string root = box.HostPath(mount_point);
  std::uint64_t available = 0, block = 0;
  if (!Available(root, &available, &block, error)) return false;
  // With block 4096, free_bytes 8192 passes, while 5000 fails the multiple check. Checking block
  // == 0 first keeps the modulo valid.
  if (block == 0 || free_bytes % block != 0 || free_bytes > available) {
    *error = mount_point + ": cannot leave " + std::to_string(free_bytes) + " bytes free (" +
             std::to_string(available) + " available, block size " + std::to_string(block) + ")";
    return false;
  }
  const std::string fill = root + "/.fill";
  // O_EXCL makes a second fill of the same volume fail here, and O_NOFOLLOW refuses a symbolic
  // link named ".fill".
  detail::Fd fd(open(fill.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    *error = detail::ErrnoText("create " + fill);
    return false;
  }
  // Skipped when the free space already equals free_bytes, since fallocate takes no zero length.
  if (available > free_bytes &&
      fallocate(fd.get(), 0, 0, static_cast<off_t>(available - free_bytes)) != 0) {
    *error = detail::ErrnoText("fallocate " + fill);
    return false;
  }
  // Measured again instead of assumed, so any difference left after allocating is reported as an
  // error.
  if (!Available(root, &available, &block, error)) return false;
  if (available != free_bytes) {
    *error = mount_point + ": " + std::to_string(available) + " bytes free after filling, not " +
             std::to_string(free_bytes);
    return false;
  }
  return true;
}

}  // namespace sim
