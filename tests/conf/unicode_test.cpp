// Unicode services: case-insensitive comparison and upper-casing of UTF-8 with non-ASCII letters,
// characters whose upper case is longer, and invalid UTF-8.
#include "lib/core/unicode/unicode.h"

#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/core/error/error.h"

namespace {

// Clears the library's error state so that each check of NLIBCErrorGetCode sees only the code set
// by the call just before it.
void ResetError() { NLIBCErrorSet(0, nullptr, 0); }

TEST(Unicode, CollatorIsOpenedOnceAndKept) {
  UCollator* first = NLIBCUnicodeOpenCollator();
  ASSERT_NE(first, nullptr);
  // The second call returns the same pointer, so the collator is opened once and reused; the test
  // never closes it.
  EXPECT_EQ(NLIBCUnicodeOpenCollator(), first);
}

TEST(Unicode, CaseInsensitiveComparison) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const std::vector<Case> cases = {
      {"abc", "ABC", 0},     {"éclair", "ÉCLAIR", 0},
      {"Ärger", "äRGER", 0}, {"straße", "STRASSE", 0},  // ß upper-cases to SS
      {"σοφία", "ΣΟΦΊΑ", 0}, {"привет", "ПРИВЕТ", 0},
      {"", "", 0},           {"abc", "ab", 1},  // a string sorts after its prefix
      {"ab", "abc", -1},     {"", "a", -1},
      {"a", "B", -1},                         // collation, not byte order ('B' < 'a' in bytes)
      {"Zebra", "apple", 1}, {"e", "é", -1},  // accents still count
      {"éa", "eb", -1},                       // ...but only after the base letters (bytes say 1)
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NLIBCUnicodeUTF8StrCaseCmp(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Swapping the arguments must negate the result, so every comparison returns exactly -1, 0 or
    // 1 and is consistent in both orders.
    EXPECT_EQ(NLIBCUnicodeUTF8StrCaseCmp(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(Unicode, ComparisonFailures) {
  // Each invalid text is tried in both argument positions; -2 lies outside the -1..1 range of an
  // ordering, so a failure cannot be read as a comparison result.
  for (const char* invalid : {"\xff", "ab\xc3", "\xc0\xaf", "\xed\xa0\x80", "a\x80z"}) {
    ResetError();
    EXPECT_EQ(NLIBCUnicodeUTF8StrCaseCmp(invalid, "a"), -2) << invalid;
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_UNICODE);
    ResetError();
    EXPECT_EQ(NLIBCUnicodeUTF8StrCaseCmp("a", invalid), -2) << invalid;
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_UNICODE);
  }
  ResetError();
  // A null argument also gives -2 but sets NLIBC_ERR_BAD_PARAM, which tells it apart from invalid
  // text.
  EXPECT_EQ(NLIBCUnicodeUTF8StrCaseCmp(nullptr, "a"), -2);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
  ResetError();
  EXPECT_EQ(NLIBCUnicodeUTF8StrCaseCmp("a", nullptr), -2);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
}

TEST(Unicode, Utf8UpperCase) {
  struct Case {
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"abc", "ABC"},
      {"éclair à la crème", "ÉCLAIR À LA CRÈME"},
      {"straße", "STRASSE"},              // longer than the source
      {"ΐ", "\xce\x99\xcc\x88\xcc\x81"},  // one code unit becomes three: Ι, ◌̈, ◌́
      {"ﬃ", "FFI"},                       // ligature
      {"привет", "ПРИВЕТ"},
      {"ALREADY 123 !", "ALREADY 123 !"},
      {"😀x", "😀X"},  // outside the basic plane
  };
  for (const Case& c : cases) {
    char buf[64];
    std::memset(buf, 'x', sizeof buf);
    const int n = NLIBCUnicodeUTF8StrUpper(c.in, buf, sizeof buf);
    // The return is the byte length of the upper-cased text without its NUL, which may exceed the
    // source length.
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.out))) << c.in;
    EXPECT_STREQ(buf, c.out) << c.in;
    EXPECT_EQ(NLIBCUnicodeUTF8StrUpper(c.in, nullptr, 0), n) << "size 0 only measures";
  }
}

TEST(Unicode, Utf8UpperCaseIntoSmallBuffers) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  // A 3-byte text into 3 bytes: no room for the NUL, so the buffer is emptied.
  EXPECT_EQ(NLIBCUnicodeUTF8StrUpper("abc", buf, 3), 3);
  EXPECT_STREQ(buf, "");
  // Only the first byte was written, so the rest of the buffer is untouched.
  EXPECT_EQ(buf[1], 'x');
  EXPECT_EQ(NLIBCUnicodeUTF8StrUpper("abc", buf, 4), 3);
  EXPECT_STREQ(buf, "ABC");
  // The measure is of the upper-cased text: "ß" (2 bytes) becomes "SS".
  std::memset(buf, 'x', sizeof buf);
  // "SS" takes 2 bytes plus the NUL, which just fits in 3.
  EXPECT_EQ(NLIBCUnicodeUTF8StrUpper("ß", buf, 3), 2);
  EXPECT_STREQ(buf, "SS");
  // "ßß" becomes "SSSS", 4 bytes; with size 4 there is no room for the NUL, so the buffer is
  // emptied while 4 is still returned.
  EXPECT_EQ(NLIBCUnicodeUTF8StrUpper("ßß", buf, 4), 4);
  EXPECT_STREQ(buf, "");
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(NLIBCUnicodeUTF8StrUpper("", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
}

TEST(Unicode, Utf8UpperCaseFailures) {
  char buf[16] = "untouched";
  ResetError();
  EXPECT_EQ(NLIBCUnicodeUTF8StrUpper("ab\xff", buf, sizeof buf), -1);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_UNICODE);
  struct Case {
    const char* src;
    char* dst;
    int size;
  };
  // A null source, a negative size and a null destination each fail with -1 and
  // NLIBC_ERR_BAD_PARAM.
  for (const Case& c : std::vector<Case>{{nullptr, buf, 4}, {"a", buf, -1}, {"a", nullptr, 4}}) {
    ResetError();
    EXPECT_EQ(NLIBCUnicodeUTF8StrUpper(c.src, c.dst, c.size), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
  }
}

// The buffers come from malloc and may be replaced inside NLIBCUnicodeUTF16StrUpper, so they are
// released with free.
struct FreeDeleter {
  void operator()(UChar* p) const { std::free(p); }
};

std::u16string ToU16(const char* utf8) {
  UChar out[64];
  int32_t n = 0;
  UErrorCode status = U_ZERO_ERROR;
  // A source length of -1 converts up to the NUL; n receives the converted length in UTF-16 units,
  // which the short inputs here keep under 64.
  u_strFromUTF8(out, 64, &n, utf8, -1, &status);
  EXPECT_TRUE(U_SUCCESS(status));
  return std::u16string(reinterpret_cast<const char16_t*>(out), static_cast<size_t>(n));
}

TEST(Unicode, Utf16UpperCaseGrowsTheBuffer) {
  struct Case {
    const char* in;
    const char* out;
    int capacity;
  };
  const std::vector<Case> cases = {
      {"hello", "HELLO", 64},  // fits
      {"hello", "HELLO", 2},   // reallocated
      {"hello", "HELLO", 5},   // exactly the length: no room for the NUL, reallocated too
      {"ΐ", "\xce\x99\xcc\x88\xcc\x81", 3},
  };
  for (const Case& c : cases) {
    const std::u16string src = ToU16(c.in);
    const std::u16string want = ToU16(c.out);
    // Capacity counts UChar units including the terminating NUL; the call gets the pointer's
    // address so it can replace the buffer.
    UChar* raw = static_cast<UChar*>(std::malloc(sizeof(UChar) * static_cast<size_t>(c.capacity)));
    ASSERT_NE(raw, nullptr);
    const int n =
        NLIBCUnicodeUTF16StrUpper(reinterpret_cast<const UChar*>(src.c_str()), &raw, c.capacity);
    // The owner is created only after the call, so it frees whichever buffer raw points to by
    // then, the original or its replacement.
    std::unique_ptr<UChar, FreeDeleter> owner(raw);
    ASSERT_EQ(n, static_cast<int>(want.size())) << c.in << " capacity " << c.capacity;
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(raw)), want) << c.in;
  }
}

TEST(Unicode, Utf16UpperCaseBadParameters) {
  const UChar src[] = {u'a', 0};
  UChar* raw = static_cast<UChar*>(std::malloc(sizeof(UChar) * 4));
  std::unique_ptr<UChar, FreeDeleter> owner(raw);
  struct Case {
    const UChar* src;
    UChar** buf;
    int capacity;
  };
  // A null source, a null buffer pointer and a capacity of 0 are each refused with -1 and
  // NLIBC_ERR_BAD_PARAM.
  for (const Case& c : std::vector<Case>{{nullptr, &raw, 4}, {src, nullptr, 4}, {src, &raw, 0}}) {
    ResetError();
    EXPECT_EQ(NLIBCUnicodeUTF16StrUpper(c.src, c.buf, c.capacity), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
  }
}

}  // namespace
