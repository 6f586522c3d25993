// Case-insensitive comparison of UTF-8 text with the root collator.

#include "lib/core/error/error.h"
#include "lib/core/unicode/unicode.h"
#include "lib/core/unicode/unicode_internal.h"

namespace {

// Opened on first success and kept for the life of the process.
UCollator* g_collator = nullptr;

}  // namespace

// Keeps the collator in g_collator only after a successful open, so a failure leaves it null and
// the next call retries; a collator returned alongside an error status is closed, not kept.
UCollator* NLIBCUnicodeOpenCollator() {
  if (g_collator != nullptr) return g_collator;
  UErrorCode status = U_ZERO_ERROR;
  UCollator* collator = ucol_open("", &status);
  if (U_FAILURE(status) || collator == nullptr) {
    if (collator != nullptr) ucol_close(collator);
    NLIBC_ERR_SET(NLIBC_ERR_OPEN);
    return nullptr;
  }
  g_collator = collator;
  return g_collator;
}

int NLIBCUnicodeUTF8StrCaseCmp(const char* first, const char* second) {
  if (first == nullptr || second == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -2;
  }
  const UCollator* collator = NLIBCUnicodeOpenCollator();
  if (collator == nullptr) return -2;
  // Both texts are upper-cased to UTF-16 first, so letter case cannot change the order; a failed
  // conversion returns -2 with its error already recorded.
  const oxn::unicode::Upper16 a = oxn::unicode::Utf8ToUpper16(first);
  if (!a.text) return -2;
  const oxn::unicode::Upper16 b = oxn::unicode::Utf8ToUpper16(second);
  if (!b.text) return -2;
  switch (ucol_strcoll(collator, a.text.get(), -1, b.text.get(), -1)) {
    case UCOL_LESS:
      return -1;
    case UCOL_EQUAL:
      return 0;
    case UCOL_GREATER:
      return 1;
  }
  // Any other collation result also counts as a failure.
  return -2;
}
