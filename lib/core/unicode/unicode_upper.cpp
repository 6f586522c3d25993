// Upper-casing UTF-16 and UTF-8 text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unicode/ustring.h>

#include "lib/core/error/error.h"
#include "lib/core/unicode/unicode.h"
#include "lib/core/unicode/unicode_internal.h"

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

int NLIBCUnicodeUTF8StrUpper(const char* src, char* dst, int size) {
  if (src == nullptr || size < 0 || (size > 0 && dst == nullptr)) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  if (*src == '\0') {
    if (size > 0) *dst = '\0';
    return 0;
  }
  oxn::unicode::Upper16 upper = oxn::unicode::Utf8ToUpper16(src);
  if (!upper.text) return -1;

  // One UTF-16 code unit never takes more than three UTF-8 bytes.
  const int64_t bytes = 6 * static_cast<int64_t>(upper.length) + 1;
  if (bytes > INT32_MAX) {
    NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
    return -1;
  }
  std::unique_ptr<char, oxn::unicode::FreeDeleter> utf8(
      static_cast<char*>(std::malloc(static_cast<size_t>(bytes))));
  if (!utf8) {
    NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
    return -1;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8(utf8.get(), static_cast<int32_t>(bytes), &length, upper.text.get(), upper.length,
              &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) {
    NLIBC_ERR_SET(NLIBC_ERR_UNICODE);
    return -1;
  }
  if (size > 0) {
    if (length < size) {
      std::memcpy(dst, utf8.get(), static_cast<size_t>(length) + 1);
    } else {
      *dst = '\0';  // too long for the caller's buffer: empty, the length still tells the need
    }
  }
  return length;
}
