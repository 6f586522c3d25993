// NLIBCUnicodeOpenCollator: the shared root-locale collator.
#include "lib/core/error/error.h"
#include "lib/core/unicode/unicode.h"

namespace {

// Opened on first success and kept for the life of the process.
UCollator* g_collator = nullptr;

}  // namespace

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
