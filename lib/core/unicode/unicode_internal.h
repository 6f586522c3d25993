// Internal helper of the unicode_* modules: UTF-8 to upper-cased UTF-16 in malloc'd buffers.
#pragma once

#include <unicode/umachine.h>

#include <cstdlib>
#include <memory>

namespace oxn::unicode {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using U16Buffer = std::unique_ptr<UChar, FreeDeleter>;

struct Upper16 {
  U16Buffer text;  // NUL-terminated; null on failure
  int length = 0;  // code units, NUL not counted
};

// Converts the UTF-8 text to UTF-16 and upper-cases it with the root locale. On failure the
// text is null and the error state holds 0x0200 or 0x8000.
[[nodiscard]] Upper16 Utf8ToUpper16(const char* src);

}  // namespace oxn::unicode
