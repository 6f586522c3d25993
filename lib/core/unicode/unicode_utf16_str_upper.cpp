// NLIBCUnicodeUTF16StrUpper: root-locale upper-casing of UTF-16 text into a growable buffer.
#include <unicode/ustring.h>

#include <cstdint>
#include <cstdlib>

#include "lib/core/error/error.h"
#include "lib/core/unicode/unicode.h"

int NLIBCUnicodeUTF16StrUpper(const UChar* src, UChar** buf, int capacity) {
  if (buf == nullptr || capacity <= 0 || src == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  UErrorCode status = U_ZERO_ERROR;
  int length = u_strToUpper(*buf, capacity, src, -1, "", &status);
  // A result that fills the buffer exactly has no room for its NUL (ICU only warns); it is
  // treated like one that does not fit, so the text handed back is always terminated.
  if (status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING) {
    if (length < 0 || length >= INT32_MAX) {
      NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
      return -1;
    }
    auto* bigger =
        static_cast<UChar*>(std::realloc(*buf, (static_cast<size_t>(length) + 1) * sizeof(UChar)));
    if (bigger == nullptr) {
      NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
      return -1;
    }
    *buf = bigger;
    status = U_ZERO_ERROR;
    length = u_strToUpper(*buf, length + 1, src, -1, "", &status);
  }
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) {
    NLIBC_ERR_SET(NLIBC_ERR_UNICODE);
    return -1;
  }
  return length;
}
