// NLIBCFileEnumSection: lists the section names of a sectioned file.
#include <fcntl.h>

#include <cstring>
#include <string_view>

#include "lib/core/error/error.h"
#include "lib/core/posix/fd.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/keyvalue/keyvalue_internal.h"
#include "lib/core/keyvalue/safe_file.h"

namespace {
// Longest accepted header line, line feed included.
constexpr size_t kMaxHeader = 1023;
}  // namespace

int NLIBCFileEnumSection(const char* path, NLIBCSzList** list) {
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
  oxn::kv::ByteBuf line;
  bool newline = false;
  // A read error ends the listing quietly with what was found.
  for (;;) {
    const int r = oxn::kv::ReadWholeLine(reader, &line, &newline);
    if (r == -2) {
      NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
      return -1;
    }
    if (r <= 0) break;
    if (newline && !line.Append("\n")) {
      NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
      return -1;
    }
    const std::string_view text = oxn::kv::UpToNul(line.view());
    if (!oxn::kv::IsSectionHeader(text)) continue;
    if (text.size() > kMaxHeader) return -1;
    // The name lies between the first '[' and the last ']' of the trimmed line.
    NLIBCStrTrimSpace(line.data(), nullptr);
    char* first = std::strchr(line.data(), '[');
    char* last = std::strrchr(line.data(), ']');
    if (first == nullptr || last == nullptr || last <= first) continue;
    *last = '\0';
    if (NLIBCSzListAppend(list, first + 1) < 0) return -1;
  }
  return (*list)->count;
}
