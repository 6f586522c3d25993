// Unicode services of the support library (ICU, root locale): the shared collator,
// upper-casing of UTF-16 and UTF-8 text, and case-insensitive comparison of UTF-8 strings.
#pragma once

#include <unicode/ucol.h>
#include <unicode/umachine.h>

// The process-wide collator of the root locale, opened on first use and kept; null with 0x0900
// when it cannot be opened (the next call tries again).
[[nodiscard]] UCollator* NLIBCUnicodeOpenCollator();

// Upper-cases the NUL-terminated src into *buf, which holds capacity code units and was
// allocated with malloc; when the result and its NUL do not fit, *buf is reallocated to the
// needed size and the handle updated. Returns the length in code units (NUL not counted), or
// -1 (0x0D00, 0x0200, 0x8000).
int NLIBCUnicodeUTF16StrUpper(const UChar* src, UChar** buf, int capacity);

// Upper-cases the UTF-8 text src. With size > 0 the result goes to dst when it fits with its
// NUL, otherwise dst receives the empty string; size 0 only measures (dst may be null).
// Returns the result's length in bytes, or -1 (0x0D00, 0x0200, 0x8000; invalid UTF-8 fails).
int NLIBCUnicodeUTF8StrUpper(const char* src, char* dst, int size);

// Compares two UTF-8 strings ignoring letter case: -1, 0 or 1; -2 on failure (0x0D00 for a null
// argument, 0x0900 without a collator, 0x0200 or 0x8000 from the conversions).
[[nodiscard]] int NLIBCUnicodeUTF8StrCaseCmp(const char* first, const char* second);
