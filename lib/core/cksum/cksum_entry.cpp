// oxn::cksum::EntryChecker: the check of one checksum-list entry against the file it names
// (path inside the directory, sample key and sum, then CRC and size through a reference
// source), with the running totals that the trailer carries.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits.h>
#include <limits>
#include <string_view>
#include <sys/stat.h>

#include "lib/core/cksum/cksum.h"
#include "lib/core/cksum/cksum_internal.h"
#include "lib/core/error/error.h"

namespace oxn::cksum {

namespace {

// Checks one list entry in a fixed order: the name must resolve inside the directory, the
// reference is prepared from the lstat status, the sample key and sum are taken and compared, and
// only then do the CRC and size go to the reference. Each total grows at a different point: keys
// before sampling, sums after the sample matched, sizes after Compare passed. TrailerMatches
// compares the totals in the order sizes, keys, sums.
constexpr size_t kFieldMax = 15;  // CRC, size, sample key, sample sum
constexpr size_t kNameMax = 255;
constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();
constexpr std::string_view kTrailerTag = "Nimbcksum";


// A non-empty run of decimal digits that fits an int64_t.
bool ParseCount(std::string_view text, std::int64_t* out) {
  // An empty field is rejected rather than read as 0. Signs are not digits, and a value past
  // INT64_MAX, such as 9223372036854775808, fails on the overflow check.
  if (text.empty()) return false;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) {
      return false;
    }
  }
  *out = value;
  return true;
}

// Adds value to *total; false when the total would overflow.
[[nodiscard]] bool AddTo(std::int64_t* total, std::int64_t value) {
  return !__builtin_add_overflow(*total, value, total);
}

}  // namespace

EntryChecker::EntryChecker(const char* directory, ReferenceSource& reference)
    : directory_(directory), reference_(reference) {}

// Skips the CRC and size with the same limits CheckEntry uses, so a split run of characters lands
// in the same field.
std::string_view EntryChecker::EntryName(std::string_view line) {
  std::string_view rest = line;
  (void)NextField(rest, kFieldMax);
  (void)NextField(rest, kFieldMax);
  return NextField(rest, kNameMax);
}

bool EntryChecker::ResolveInside(const char* path) {
  static_assert(sizeof real_dir_ >= PATH_MAX);
  char real_path[PATH_MAX];
  // The directory's real path is resolved once and cached; a failed attempt leaves the flag false,
  // so the next entry tries again.
  if (!have_real_dir_) {
    if (::realpath(directory_, real_dir_) == nullptr) {
      NLIBC_ERR_SET(NLIBC_ERR_OPEN);
      OXN_LOG("Failed to get realpath[0x%04X %s:%d]", OXN_ERRSTATE);
      return false;
    }
    have_real_dir_ = true;
  }
  // realpath needs the file to exist, so a missing entry fails here as a mismatch rather than
  // later at lstat.
  if (::realpath(path, real_path) == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_OPEN);
    OXN_LOG("Failed to get realpath[0x%04X %s:%d]", OXN_ERRSTATE);
    return false;
  }
  // Inside means the directory itself or below it: "/boot" must not admit "/boot2/x".
  const size_t n = std::strlen(real_dir_);
  // n == 1 is the root "/", which every path is under. For "/boot", "/boot/x" has '/' at index 5
  // and passes; "/boot2/x" has '2' there and fails.
  const bool inside = std::strncmp(real_path, real_dir_, n) == 0 &&
                      (n == 1 || real_path[n] == '\0' || real_path[n] == '/');
  if (!inside) {
    OXN_LOG("Realpath is not compatible with input path");
    return false;
  }
  return true;
}

int EntryChecker::CheckEntry(std::string_view line) {
  std::string_view rest = line;
  const std::string_view crc = NextField(rest, kFieldMax);
  const std::string_view size_text = NextField(rest, kFieldMax);
  // A name longer than 255 characters continues as the key field, shifting every later field by
  // one.
  const std::string_view name = NextField(rest, kNameMax);
  const std::string_view key_text = NextField(rest, kFieldMax);
  const std::string_view sum_text = NextField(rest, kFieldMax);
  if (crc.empty() || size_text.empty() || name.empty() || key_text.empty() || sum_text.empty()) {
    return NIMB_CKSUM_ERR_MISMATCH;
  }

  char path[PATH_MAX];
  const int len = std::snprintf(path, sizeof path, "%s/%.*s", directory_,
                                static_cast<int>(name.size()), name.data());
  if (len < 0 || static_cast<size_t>(len) >= sizeof path) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    OXN_LOG("Failed to get realpath[0x%04X %s:%d]", OXN_ERRSTATE);
    return NIMB_CKSUM_ERR_MISMATCH;
  }
  if (!ResolveInside(path)) return NIMB_CKSUM_ERR_MISMATCH;

  struct stat st;
  if (::lstat(path, &st) != 0) return NLIBC_ERR_STAT;
  if (const int rc = reference_.Prepare(path, st); rc != 0) return rc;

  std::int64_t key = 0;
  if (!ParseCount(key_text, &key) || !AddTo(&keys_, key)) return NIMB_CKSUM_ERR_MISMATCH;
  std::int64_t sum = 0, size = 0;
  if (const int rc = NIMBCksumSampleGet(path, &key, &sum, &size); rc != 0) return rc;
  std::int64_t listed_sum = 0, listed_size = 0;
  if (!ParseCount(sum_text, &listed_sum) || listed_sum != sum ||
      !ParseCount(size_text, &listed_size) || listed_size != size || !AddTo(&sums_, sum)) {
    return NIMB_CKSUM_ERR_MISMATCH;
  }

  // Both fields were cut at kFieldMax characters, so each copy and its NUL fit.
  char crc_z[kFieldMax + 1];
  char size_z[kFieldMax + 1];
  std::memcpy(crc_z, crc.data(), crc.size());
  crc_z[crc.size()] = '\0';
  std::memcpy(size_z, size_text.data(), size_text.size());
  size_z[size_text.size()] = '\0';
  if (const int rc = reference_.Compare(crc_z, size_z); rc != 0) return rc;
  return AddTo(&sizes_, size) ? 0 : NIMB_CKSUM_ERR_MISMATCH;
}

bool EntryChecker::TrailerMatches(std::string_view line) const {
  // The caller has already checked that line starts with '#'.
  std::string_view rest = line.substr(1);  // after the "#"
  if (NextField(rest, kUnlimited) != kTrailerTag) return false;
  for (const std::int64_t total : {sizes_, keys_, sums_}) {
    std::int64_t value = 0;
    if (!ParseCount(NextField(rest, kUnlimited), &value) || value != total) return false;
  }
  return true;
}

}  // namespace oxn::cksum
