// NLIBCUnicodeUTF8StrCaseCmp: case-insensitive collation of two UTF-8 strings.
#include "lib/core/error/error.h"
#include "lib/core/unicode/unicode.h"
#include "lib/core/unicode/unicode_internal.h"

int NLIBCUnicodeUTF8StrCaseCmp(const char* first, const char* second) {
  if (first == nullptr || second == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -2;
  }
  // The collator is opened before converting, so without one no conversion work is done and -2
  // comes back with 0x0900 recorded.
  const UCollator* collator = NLIBCUnicodeOpenCollator();
  if (collator == nullptr) return -2;
  const oxn::unicode::Upper16 a = oxn::unicode::Utf8ToUpper16(first);
  if (!a.text) return -2;
  const oxn::unicode::Upper16 b = oxn::unicode::Utf8ToUpper16(second);
  if (!b.text) return -2;
  // Both sides are NUL-terminated upper-case UTF-16, hence length -1; the three collation results
  // map to -1, 0 and 1.
  switch (ucol_strcoll(collator, a.text.get(), -1, b.text.get(), -1)) {
    case UCOL_LESS:
      return -1;
    case UCOL_EQUAL:
      return 0;
    case UCOL_GREATER:
      return 1;
  }
  return -2;
}
