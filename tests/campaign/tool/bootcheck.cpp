// oxn-bootcheck: what a directory of boot files holds, and whether it verifies against its own
// "checksum.nimb" with the program's own checker (NIMBCksumCheckDir, trailer not required).
//
//   oxn-bootcheck --dir DIR        a directory as it is
//   oxn-bootcheck --device DEV     a boot partition, mounted in a private mount namespace at
//                                  /.sim/peek (read-only, or sharing the superblock of a mount
//                                  that exists already, such as one left by a killed run)
//
// Prints one line "file NAME SIZE HASH" per regular file of the top directory (HASH: FNV-1a 64 of
// the content, in hex), then "verify 0xCODE" (0x0000: verified). Exit status 0 when it could
// look, 2 when it could not.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "lib/core/cksum/cksum.h"

namespace {

constexpr char kPeek[] = "/.sim/peek";

bool Hash(const std::string& path, std::uint64_t* hash, std::uint64_t* size) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::uint64_t h = 14695981039346656037ull;
  std::uint64_t n = 0;
  char buf[65536];
  for (;;) {
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0) {
      close(fd);
      return false;
    }
    if (r == 0) break;
    for (ssize_t i = 0; i < r; ++i) {
      h ^= static_cast<unsigned char>(buf[i]);
      h *= 1099511628211ull;
    }
    n += static_cast<std::uint64_t>(r);
  }
  close(fd);
  *hash = h;
  *size = n;
  return true;
}

int Look(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    std::fprintf(stderr, "oxn-bootcheck: cannot open %s: %s\n", dir.c_str(), std::strerror(errno));
    return 2;
  }
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> files;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    const std::string path = dir + "/" + name;
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::uint64_t h = 0, size = 0;
    if (!Hash(path, &h, &size)) {
      std::printf("unreadable %s\n", name.c_str());
      continue;
    }
    files[name] = {size, h};
  }
  closedir(d);
  for (const auto& [name, v] : files) std::printf("file %s %" PRIu64 " %016" PRIx64 "\n", name.c_str(), v.first, v.second);
  std::printf("verify 0x%04X\n", static_cast<unsigned>(NIMBCksumCheckDir(dir.c_str(), 0)));
  return 0;
}

int LookAtDevice(const char* dev) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("oxn-bootcheck: private mount namespace");
    return 2;
  }
  if (mount(dev, kPeek, "ext2", MS_RDONLY, nullptr) != 0 && mount(dev, kPeek, "ext2", 0, nullptr) != 0) {
    std::fprintf(stderr, "oxn-bootcheck: cannot mount %s: %s\n", dev, std::strerror(errno));
    return 2;
  }
  const int result = Look(kPeek);
  (void)umount2(kPeek, MNT_DETACH);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--dir") return Look(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "--device") return LookAtDevice(argv[2]);
  std::fprintf(stderr, "usage: oxn-bootcheck --dir DIR | --device DEV\n");
  return 2;
}
