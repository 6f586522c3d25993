// Shared step of the unicode_* modules: UTF-8 text to upper-cased UTF-16.
#include <unicode/ustring.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "lib/core/error/error.h"
#include "lib/core/unicode/unicode.h"
#include "lib/core/unicode/unicode_internal.h"

namespace oxn::unicode {

namespace {

U16Buffer AllocUnits(int64_t units) {
  if (units <= 0 || units > INT32_MAX) return nullptr;
  return U16Buffer(static_cast<UChar*>(std::malloc(static_cast<size_t>(units) * sizeof(UChar))));
}

}  // namespace

Upper16 Utf8ToUpper16(const char* src) {
  const size_t len = std::strlen(src);
  // UTF-16 never needs more code units than the UTF-8 text has bytes.
  const int64_t units = 2 * (static_cast<int64_t>(len) + 1) - 1;
  U16Buffer utf16 = AllocUnits(units);
  if (!utf16) {
    NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
    return {};
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = 0;
  u_strFromUTF8(utf16.get(), static_cast<int32_t>(units), &n, src, static_cast<int32_t>(len),
                &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) {
    NLIBC_ERR_SET(NLIBC_ERR_UNICODE);
    return {};
  }
  const int64_t upperUnits = 2 * static_cast<int64_t>(n) + 1;
  U16Buffer upper = AllocUnits(upperUnits);
  if (!upper) {
    NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
    return {};
  }
  UChar* raw = upper.release();
  const int length = NLIBCUnicodeUTF16StrUpper(utf16.get(), &raw, static_cast<int>(upperUnits));
  upper.reset(raw);  // the buffer may have been reallocated
  if (length < 0) return {};
  return {std::move(upper), length};
}

}  // namespace oxn::unicode
