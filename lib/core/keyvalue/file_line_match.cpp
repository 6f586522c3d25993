// Line patterns: whole-line matches with wildcards, key matches and section header lines.
#include <climits>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/keyvalue/keyvalue_internal.h"
#include "lib/core/unicode/unicode.h"

namespace {

// Upper-cased copy of text into out; false on failure (recorded by the Unicode functions).
// The copy is sized by measuring first: upper-casing can lengthen a text (U+0250, two bytes,
// has the capital U+2C6F, three bytes), and a result cut to the original size would compare
// as the empty string, which every line contains.
[[nodiscard]] bool UpperCopy(const char* text, oxn::kv::ByteBuf* out) {
  const int n = NLIBCUnicodeUTF8StrUpper(text, nullptr, 0);
  if (n < 0) return false;
  if (n == INT_MAX || !out->Resize(static_cast<size_t>(n))) {
    NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
    return false;
  }
  return NLIBCUnicodeUTF8StrUpper(text, out->data(), n + 1) == n;
}

}  // namespace

int NLIBCFileLineMatch(const char* line, const char* pattern, int flags) {
  if (line == nullptr || pattern == nullptr || flags < 0) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return 0;
  }
  if (line[0] == ';' || line[0] == '#') return 0;

  std::string_view text = line;
  std::string_view pat = pattern;
  oxn::kv::ByteBuf upper_line;
  oxn::kv::ByteBuf upper_pattern;
  if ((flags & NLIBC_MATCH_NOCASE) != 0) {
    if (!UpperCopy(line, &upper_line) || !UpperCopy(pattern, &upper_pattern)) return 0;
    text = upper_line.view();
    pat = upper_pattern.view();
  }

  if ((flags & NLIBC_MATCH_PREFIX) != 0) return text.starts_with(pat) ? 1 : 0;
  if ((flags & NLIBC_MATCH_SUFFIX) != 0) {
    const size_t nl = text.rfind('\n');
    if (nl != std::string_view::npos) text = text.substr(0, nl);
    return text.ends_with(pat) ? 1 : 0;
  }
  return text.find(pat) != std::string_view::npos ? 1 : 0;
}

int NLIBCFileLineKeyMatch(char* line, const char* key) {
  if (line == nullptr || key == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return 0;
  }
  if (line[0] == ';' || line[0] == '#') return 0;
  char* cursor = line;
  const char* piece = NLIBCStrNextToken(&cursor, "=");
  if (piece == nullptr) return 0;
  return oxn::kv::TrimBlanksAndQuotes(piece) == std::string_view(key) ? 1 : 0;
}

int NLIBCFileIsSectionLine(const char* line, int length) {
  if (line == nullptr || length < 0) return 0;
  return oxn::kv::IsSectionHeader({line, static_cast<size_t>(length)}) ? 1 : 0;
}
