// Listings into string lists: the lines of a file and the entries of a directory.
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>

#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/keyvalue/keyvalue_internal.h"
#include "lib/core/keyvalue/safe_file.h"
#include "lib/core/posix/fd.h"

namespace {
// Longest piece: a line feed ends a piece early, as with fgets on a 1024-byte buffer.
constexpr size_t kMaxPiece = 1023;
}  // namespace

int NLIBCFileReadLines(const char* path, NLIBCSzList** list) {
  // The list must already exist: pieces are appended after whatever it holds, and nothing is
  // cleared.
  if (path == nullptr || list == nullptr || *list == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  oxn::UniqueFd fd = oxn::OpenForReading(path);
  if (!fd) {
    NLIBC_ERR_SET(NLIBC_ERR_OPEN);
    return -1;
  }
  oxn::kv::LineReader reader(fd.get());
  char piece[kMaxPiece + 1];
  size_t len = 0;
  auto emit = [&] {
    piece[len] = '\0';
    len = 0;
    return NLIBCSzListAppend(list, piece) >= 0;
  };
  oxn::kv::LineSegment seg;
  for (;;) {
    const int r = reader.Next(&seg);
    // A read error returns -1 with no error code set here; pieces already appended stay.
    if (r < 0) return -1;
    if (r == 0) break;
    std::string_view rest = seg.bytes;
    while (!rest.empty()) {
      const size_t n = std::min(rest.size(), kMaxPiece - len);
      std::memcpy(piece + len, rest.data(), n);
      len += n;
      rest.remove_prefix(n);
      // A full piece is emitted even mid-line: a 2500-byte line with its line feed gives pieces of
      // 1023, 1023 and 455 bytes (454 plus '\n').
      if (len == kMaxPiece && !emit()) return -1;
    }
    if (seg.newline) {
      // len is below 1023 here, so the line feed and its NUL fit the 1024-byte array; a line of
      // exactly 1023 bytes leaves a piece of just "\n".
      piece[len++] = '\n';
      if (!emit()) return -1;
    }
  }
  // Keeps a last line that has no line feed.
  if (len > 0 && !emit()) return -1;
  return 0;
}

int NLIBCFileEnumDir(const char* dir, const char* pattern, NLIBCSzList** list, int flags) {
  if (dir == nullptr || list == nullptr || *list == nullptr || flags < 0) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  oxn::UniqueDir handle(::opendir(dir));
  if (!handle) {
    NLIBC_ERR_SET(NLIBC_ERR_OPEN);
    return -1;
  }
  if ((flags & (NLIBC_ENUM_DIR | NLIBC_ENUM_FILE)) == 0) flags |= NLIBC_ENUM_DIR | NLIBC_ENUM_FILE;
  const int dir_fd = ::dirfd(handle.get());
  while (const dirent* entry = ::readdir(handle.get())) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st;
    // Names are resolved against the open directory's descriptor; entries whose stat fails, such
    // as dangling links, are skipped.
    if (::fstatat(dir_fd, name, &st, 0) != 0) continue;  // links followed; unreadable: skipped
    const bool keep = (S_ISDIR(st.st_mode) && (flags & NLIBC_ENUM_DIR) != 0) ||
                      (S_ISREG(st.st_mode) && (flags & NLIBC_ENUM_FILE) != 0);
    if (!keep) continue;
    // flags also reach NLIBCFileLineMatch, so prefix, suffix and case folding apply; a name
    // starting with ';' or '#' never matches a pattern.
    if (pattern != nullptr && NLIBCFileLineMatch(name, pattern, flags) == 0) continue;
    if (NLIBCSzListAppend(list, name) < 0) return -1;
  }
  // Counts the whole list, including items present before the call.
  return (*list)->count;
}
