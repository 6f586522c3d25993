// File checks: whether a key holds a value, and whether a path is a regular file.
#include <sys/stat.h>

#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"

namespace {

[[nodiscard]] char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only A to Z are folded, and the loop stops at the first end, so "Yes" matches "yes" but "yes"
// does not match "yess".
[[nodiscard]] bool EqualIgnoringAsciiCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (AsciiLower(*a) != AsciiLower(*b)) return false;
  }
  return *a == *b;
}

}  // namespace

int NLIBCFileCheckKeyValue(const char* path, const char* key, const char* expected, int def) {
  if (path == nullptr || key == nullptr || expected == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return 0;
  }
  char value[512];
  // r is negative on error (including a value longer than 511 bytes), 0 when the key has no value,
  // else the value's length plus one.
  const int r = NLIBCFileGetKeyValue(path, key, value, sizeof value, 0);
  if (r < 0) {
    OXN_LOGP(LOG_DEBUG, "NLIBCFileGetKeyValue(%s) failed [0x%04X %s:%d]", key, OXN_ERRSTATE);
    return 0;
  }
  // Only a missing key yields def; a read failure gives 0 whatever def is.
  if (r == 0) return def;
  return EqualIgnoringAsciiCase(value, expected) ? 1 : 0;
}

int NLIBCFileIsRegular(const char* path) {
  if (path == nullptr) return 0;
  struct stat st;
  // stat follows symbolic links, so a link to a regular file counts.
  return (::stat(path, &st) == 0 && S_ISREG(st.st_mode)) ? 1 : 0;
}
