// Line primitives: token splitting, the next token of a line and blank trimming.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/keyvalue/keyvalue_internal.h"

// Appends each non-empty token of str to *list and returns how many were appended, or -1 with an
// error code set on a null argument or a failed copy.
int NLIBCStrTok(const char* str, const char* delims, NLIBCSzList** list) {
  if (str == nullptr || delims == nullptr || list == nullptr || *list == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  // strsep writes a NUL over each delimiter, so the const input is split in a private copy.
  oxn::kv::ByteBuf copy;
  if (!copy.Append(str)) {
    NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
    return -1;
  }
  char* cursor = copy.data();
  int appended = 0;
  while (const char* token = NLIBCStrNextToken(&cursor, delims)) {
    if (NLIBCSzListAppend(list, token) < 0) return -1;
    ++appended;
  }
  return appended;
}

// Null on any null argument or once the string runs out; empty tokens from adjacent delimiters are
// skipped.
char* NLIBCStrNextToken(char** cursor, const char* delims) {
  if (cursor == nullptr || *cursor == nullptr || delims == nullptr) return nullptr;
  while (char* token = strsep(cursor, delims)) {
    if (*token != '\0') return token;
  }
  return nullptr;
}

// Writes TrimBlanksAndQuotes of src into dst, or back into src when dst is null, and returns the
// kept length.
int NLIBCStrTrimSpace(char* src, char* dst) {
  if (src == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  const size_t len = std::strlen(src);
  // A destination inside the source, after its first byte, would be overwritten while read.
  const auto s = reinterpret_cast<uintptr_t>(src);
  const auto d = reinterpret_cast<uintptr_t>(dst);
  if (dst != nullptr && d > s && d <= s + len) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  if (dst == nullptr) dst = src;
  const std::string_view out = oxn::kv::TrimBlanksAndQuotes({src, len});
  // memmove is needed because dst may be src itself, so source and destination can overlap.
  std::memmove(dst, out.data(), out.size());
  // dst must have room for out.size() bytes plus this terminator.
  dst[out.size()] = '\0';
  return static_cast<int>(out.size());
}
