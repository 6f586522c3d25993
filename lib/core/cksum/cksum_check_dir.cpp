// NIMBCksumCheckDir: verifies a directory against its checksum list "checksum.nimb".
//
// Each entry names a file inside the directory. Its CRC and size are checked against the
// reference checksum output that is written to "/tmp/cksum.tmp" for the file (the checksum
// tool's output, or a fixed line for links, devices and FIFOs), its sample key and sum
// against NIMBCksumSampleGet. The optional trailer carries the totals of the entries above it.
#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <limits>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/core/cksum/cksum.h"
#include "lib/core/cksum/cksum_internal.h"
#include "lib/core/error/error.h"
#include "lib/core/posix/fd.h"
#include "lib/core/posix/root_file.h"
#include "lib/core/proc/proc.h"

namespace {

constexpr size_t kListPathSize = 256;  // "<directory>/checksum.nimb" and its NUL
constexpr size_t kLineMax = 511;       // characters of a list line, line feed excluded
constexpr char kCksumTool[] = "/usr/bin/cksum";

enum class LineRead { kLine, kEnd, kTooLong, kError };

// Reads one line without its line feed. The line ends at its first NUL, as a text line does.
LineRead ReadLine(FILE* fp, std::array<char, kLineMax>& buf, std::string_view* line) {
  size_t n = 0;
  for (;;) {
    const int c = getc_unlocked(fp);
    if (c == EOF) {
      if (std::ferror(fp)) return LineRead::kError;
      if (n == 0) return LineRead::kEnd;
      break;
    }
    if (c == '\n') break;
    if (n == buf.size()) return LineRead::kTooLong;
    buf[n++] = static_cast<char>(c);
  }
  const std::string_view text(buf.data(), n);
  *line = text.substr(0, text.find('\0'));
  return LineRead::kLine;
}

// Removes the named file on destruction unless disarmed.
struct UnlinkGuard {
  const char* path;
  ~UnlinkGuard() {
    if (path != nullptr) ::unlink(path);
  }
};

// Copies the checksum tool's output for path to out. 0, NLIBC_ERR_WRITE or NLIBC_ERR_SYSCALL.
int CopyToolOutput(const char* path, FILE* out) {
  FILE* pipe = NLIBCProcPopen(kCksumTool, "r", "-o", "3", path);
  if (pipe == nullptr) return NLIBC_ERR_SYSCALL;
  int rc = 0;
  char chunk[512];
  size_t n = 0;
  // Read to the end even after a failed write, so that the tool is not cut off mid-output.
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
    if (rc == 0 && std::fwrite(chunk, 1, n, out) != n) rc = NLIBC_ERR_WRITE;
  }
  if (NLIBCProcPclose(pipe) != 0 && rc == 0) rc = NLIBC_ERR_SYSCALL;
  return rc;
}

// Replaces "/tmp/cksum.tmp" with the reference checksum output of path, whose status (not
// following links) is st. The new content goes to a fresh file that is renamed over the old
// one, so that a link or another file planted under the fixed name is never written through.
int WriteReference(const char* path, const struct stat& st) {
  char tmp[] = "/tmp/cksum.tmp.XXXXXX";
  oxn::UniqueFd fd(::mkostemp(tmp, O_CLOEXEC));
  if (!fd) return NLIBC_ERR_SYSCALL;
  UnlinkGuard guard{tmp};
  oxn::UniqueFile fp(::fdopen(fd.get(), "w"));
  if (fp == nullptr) return NLIBC_ERR_SYSCALL;
  fd.release();

  int write_error = NLIBC_ERR_SYSCALL;
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    if (std::fputs("0 0\n", fp.get()) < 0) return NLIBC_ERR_SYSCALL;
  } else if (S_ISLNK(st.st_mode)) {
    if (std::fprintf(fp.get(), "0 %" PRId64 "\n", static_cast<std::int64_t>(st.st_size)) < 0) {
      return NLIBC_ERR_SYSCALL;
    }
  } else {
    if (const int rc = CopyToolOutput(path, fp.get()); rc != 0) return rc;
    write_error = NLIBC_ERR_WRITE;
  }
  if (std::fclose(fp.release()) != 0) return write_error;
  if (::rename(tmp, oxn::cksum::kTmpPath) != 0) {
    // Something a rename cannot replace (a directory) was planted under the fixed name in /tmp:
    // remove it, never following a link, and put the file in place.
    if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR) return NLIBC_ERR_SYSCALL;
    OXN_LOG("replace %s: not root's own regular file", oxn::cksum::kTmpPath);
    if (!oxn::RemovePlanted(oxn::cksum::kTmpPath) || ::rename(tmp, oxn::cksum::kTmpPath) != 0) {
      return NLIBC_ERR_SYSCALL;
    }
  }
  guard.path = nullptr;
  return 0;
}

// The appliance's checksum tool as the reference: its output for the file is written to
// "/tmp/cksum.tmp" and the entry's fields are compared with that file's first line.
class ToolReference final : public oxn::cksum::ReferenceSource {
 public:
  int Prepare(const char* path, const struct stat& st) override { return WriteReference(path, st); }
  int Compare(const char* crc, const char* size) override { return NIMBCksumCompareOutput(crc, size); }
};

}  // namespace

int NIMBCksumCheckDir(const char* directory, int trailer_required) {
  if (directory == nullptr || directory[0] == '\0') return NIMB_CKSUM_ERR_NO_DIR;
  char list_path[kListPathSize];
  const int len = std::snprintf(list_path, sizeof list_path, "%s/%s", directory,
                                oxn::cksum::kListName);
  if (len < 0 || static_cast<size_t>(len) >= sizeof list_path) return NLIBC_ERR_OPEN;
  const oxn::UniqueFile fp(std::fopen(list_path, "re"));
  if (fp == nullptr) return NLIBC_ERR_OPEN;

  ToolReference reference;
  oxn::cksum::EntryChecker checker(directory, reference);
  std::array<char, kLineMax> buf;
  std::string_view line;
  int entries = 0;
  for (;;) {
    switch (ReadLine(fp.get(), buf, &line)) {
      case LineRead::kEnd:
        // A list without a trailer passes only when it has entries and none is required.
        return (trailer_required == 0 && entries > 0) ? 0 : NIMB_CKSUM_ERR_MISMATCH;
      case LineRead::kError:
        return NLIBC_ERR_WRITE;  // the rest of the list was not verified
      case LineRead::kTooLong:
        return NIMB_CKSUM_ERR_MISMATCH;
      case LineRead::kLine:
        break;
    }
    if (line.empty()) return NIMB_CKSUM_ERR_MISMATCH;
    if (line.front() == '#') {
      // The trailer closes the list: later lines are not read.
      return (entries > 0 && checker.TrailerMatches(line)) ? 0 : NIMB_CKSUM_ERR_MISMATCH;
    }
    if (const int rc = checker.CheckEntry(line); rc != 0) return rc;
    ++entries;
  }
}

int NIMBCksumVerify(const char* directory) {
  if (directory == nullptr || directory[0] == '\0') return NIMB_CKSUM_ERR_NO_DIR;
  return NIMBCksumCheckDir(directory, 0);
}

// The check of one entry, shared with the archive tool (whose reference is computed in the
// process): path inside the directory, sample key and sum, then CRC and size.
namespace oxn::cksum {

namespace {

// Adds value to *total; false when the total would overflow.
[[nodiscard]] bool AddTo(std::int64_t* total, std::int64_t value) {
  return !__builtin_add_overflow(*total, value, total);
}

}  // namespace

EntryChecker::EntryChecker(const char* directory, ReferenceSource& reference)
    : directory_(directory), reference_(reference) {}

std::string_view EntryChecker::EntryName(std::string_view line) {
  std::string_view rest = line;
  (void)NextField(rest, kFieldMax);
  (void)NextField(rest, kFieldMax);
  return NextField(rest, kNameMax);
}

bool EntryChecker::ResolveInside(const char* path) {
  static_assert(sizeof real_dir_ >= PATH_MAX);
  char real_path[PATH_MAX];
  if (!have_real_dir_) {
    if (::realpath(directory_, real_dir_) == nullptr) {
      NLIBC_ERR_SET(NLIBC_ERR_OPEN);
      OXN_LOG("Failed to get realpath[0x%04X %s:%d]", OXN_ERRSTATE);
      return false;
    }
    have_real_dir_ = true;
  }
  if (::realpath(path, real_path) == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_OPEN);
    OXN_LOG("Failed to get realpath[0x%04X %s:%d]", OXN_ERRSTATE);
    return false;
  }
  // Inside means the directory itself or below it: "/boot" must not admit "/boot2/x".
  const size_t n = std::strlen(real_dir_);
  const bool inside = std::strncmp(real_path, real_dir_, n) == 0 &&
                      (n == 1 || real_path[n] == '\0' || real_path[n] == '/');
  if (!inside) {
    OXN_LOG("Realpath is not compatible with input path");
    return false;
  }
  return true;
}

int EntryChecker::CheckEntry(std::string_view line) {
  EntryFields fields;
  if (!SplitEntry(line, &fields)) return NIMB_CKSUM_ERR_MISMATCH;
  const std::string_view crc = fields.crc;
  const std::string_view size_text = fields.size;
  const std::string_view name = fields.name;
  const std::string_view key_text = fields.key;
  const std::string_view sum_text = fields.sum;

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
  std::int64_t listed[3] = {};
  return ParseTrailer(line, listed) && listed[0] == sizes_ && listed[1] == keys_ && listed[2] == sums_;
}

}  // namespace oxn::cksum
