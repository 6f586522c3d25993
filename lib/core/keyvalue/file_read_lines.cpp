// NLIBCFileReadLines: reads a file into a string list in pieces of at most 1023 bytes.
#include <fcntl.h>

#include <cstring>
#include <string_view>

#include "lib/core/error/error.h"
#include "lib/core/posix/fd.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/keyvalue/keyvalue_internal.h"

namespace {
// Longest piece: a line feed ends a piece early, as with fgets on a 1024-byte buffer.
constexpr size_t kMaxPiece = 1023;
}  // namespace

int NLIBCFileReadLines(const char* path, NLIBCSzList** list) {
  if (path == nullptr || list == nullptr || *list == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  oxn::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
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
    if (r < 0) return -1;
    if (r == 0) break;
    std::string_view rest = seg.bytes;
    while (!rest.empty()) {
      const size_t n = std::min(rest.size(), kMaxPiece - len);
      std::memcpy(piece + len, rest.data(), n);
      len += n;
      rest.remove_prefix(n);
      if (len == kMaxPiece && !emit()) return -1;
    }
    if (seg.newline) {
      piece[len++] = '\n';
      if (!emit()) return -1;
    }
  }
  if (len > 0 && !emit()) return -1;
  return 0;
}
