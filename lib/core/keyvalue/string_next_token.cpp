// NLIBCStrNextToken: strsep that skips empty tokens.
#include <cstring>

#include "lib/core/keyvalue/keyvalue.h"

char* NLIBCStrNextToken(char** cursor, const char* delims) {
  if (cursor == nullptr || *cursor == nullptr || delims == nullptr) return nullptr;
  // strsep turns "a,,b" into "a", "", "b"; the loop drops the empty token between the commas.
  while (char* token = strsep(cursor, delims)) {
    if (*token != '\0') return token;
  }
  return nullptr;
}
