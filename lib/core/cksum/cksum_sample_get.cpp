// NIMBCksumSampleGet: the four-byte content sample of a checksum list entry.
//
// Writers ask for a random window (key -1) and store size + window start; the verifier passes
// that number back and gets the same window, since a window start w always satisfies
// w + min(size, 4) <= size and so maps to itself.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "lib/core/cksum/cksum.h"
#include "lib/core/error/error.h"
#include "lib/core/posix/fd.h"

namespace {

// Fixed (key, sum) of the files that have no content to sample.
constexpr std::int64_t kBlockKey = 117, kBlockSum = 2552;
constexpr std::int64_t kCharKey = 130, kCharSum = 1814;
constexpr std::int64_t kFifoKey = 51, kFifoSum = 1824;
constexpr std::int64_t kEmptyKey = 0, kEmptySum = 2767;
constexpr std::int64_t kWindow = 4;

// A random offset in [0, limit); limit > 0. The writer only needs some offset below the size,
// so a clock-and-pid mix stands in when the kernel's random source is not ready.
std::int64_t RandomOffset(std::int64_t limit) {
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    value = static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^
            static_cast<std::uint64_t>(now.tv_sec) ^ (static_cast<std::uint64_t>(::getpid()) << 32);
  }
  return static_cast<std::int64_t>(value % static_cast<std::uint64_t>(limit));
}

void SetFixed(std::int64_t* key, std::int64_t* sum, std::int64_t* size, std::int64_t k,
              std::int64_t v) {
  *key = k;
  *sum = v;
  *size = 0;
}

}  // namespace

// Start of the window read for offset o in a file of size s (s > 0, o >= 0).
std::int64_t oxn::cksum::SampleWindowStart(std::int64_t o, std::int64_t s) {
  if (o <= s - kWindow) return o;
  if (o > 3) return o - kWindow;
  return s >= kWindow ? s - kWindow : 0;
}

int NIMBCksumSampleGet(const char* path, std::int64_t* key, std::int64_t* sum, std::int64_t* size) {
  if (path == nullptr || key == nullptr || sum == nullptr || size == nullptr) {
    return NLIBC_ERR_BAD_PARAM;
  }
  struct stat st;
  if (::lstat(path, &st) != 0) return NLIBC_ERR_STAT;
  if (S_ISBLK(st.st_mode)) {
    SetFixed(key, sum, size, kBlockKey, kBlockSum);
    return 0;
  }
  if (S_ISCHR(st.st_mode)) {
    SetFixed(key, sum, size, kCharKey, kCharSum);
    return 0;
  }
  if (S_ISFIFO(st.st_mode)) {
    SetFixed(key, sum, size, kFifoKey, kFifoSum);
    return 0;
  }
  const std::int64_t file_size = st.st_size;
  if (file_size <= 0) {
    SetFixed(key, sum, size, kEmptyKey, kEmptySum);
    return 0;
  }

  std::int64_t offset = 0;
  if (*key < 0) {
    offset = RandomOffset(file_size);
  } else {
    offset = *key - file_size;
    if (offset < 0) return NIMB_CKSUM_ERR_KEY;
  }
  if (S_ISLNK(st.st_mode)) {
    *key = offset;
    *sum = offset;
    *size = file_size;
    return 0;
  }

  const std::int64_t start = oxn::cksum::SampleWindowStart(offset, file_size);
  const std::int64_t want = file_size < kWindow ? file_size : kWindow;
  // lstat said this is not a link; do not follow one that has taken its place since.
  const oxn::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
  if (!fd) return NLIBC_ERR_OPEN;
  if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) return NIMB_CKSUM_ERR_SEEK;
  unsigned char bytes[kWindow];
  std::int64_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd.get(), bytes + got, static_cast<size_t>(want - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  if (got < want) return NIMB_CKSUM_ERR_SHORT_READ;
  std::int64_t total = 0;
  for (std::int64_t i = 0; i < want; ++i) total += bytes[i];
  *key = start;
  *sum = total;
  *size = file_size;
  return 0;
}
