// NLIBCFileLineKeyMatch: whether one key-value line carries a key.
#include <cstring>
#include <string_view>

#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/keyvalue/keyvalue_internal.h"

int NLIBCFileLineKeyMatch(char* line, const char* key) {
  if (line == nullptr || key == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return 0;
  }
  if (line[0] == ';' || line[0] == '#') return 0;
  char* cursor = line;
  // Empty tokens are skipped, so leading '=' characters pass over and "==key=v" yields "key"; the
  // NUL written over the ending '=' stays in the caller's line.
  const char* piece = NLIBCStrNextToken(&cursor, "=");
  // A line that is empty or all '=' has no piece.
  if (piece == nullptr) return 0;
  return oxn::kv::TrimBlanksAndQuotes(piece) == std::string_view(key) ? 1 : 0;
}
