// Many keys into a string hash, section names, line lists, line patterns, directory listings
// and token lists.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/strings/szlist.h"
#include "tests/keyvalue/kv_test_util.h"

namespace {

using MultiKeyFile = kvtest::ScratchDir;

// Copies every string in index order, so a whole list, including a leading "pre" entry, is
// compared in one EXPECT_EQ.
[[nodiscard]] std::vector<std::string> Items(const NLIBCSzList* list) {
  std::vector<std::string> items;
  for (int i = 0; i < list->count; ++i) items.emplace_back(NLIBCSzListGet(list, i));
  return items;
}

// Builds a list in the given order, checking each append. Tests seed it with "pre" to show that
// the library appends to a list rather than replacing it.
[[nodiscard]] oxn::SzListOwner ListOf(const std::vector<std::string>& items) {
  oxn::SzListOwner list(NLIBCSzListAlloc(0));
  for (const std::string& s : items) EXPECT_GE(NLIBCSzListAppend(list.handle(), s.c_str()), 0);
  return list;
}

// Maps a failed lookup to "(absent)" so that a missing key and a stored empty value print
// differently in failures.
[[nodiscard]] std::string Value(const NLIBCSzHash* hash, const char* key) {
  const char* v = NLIBCSzHashGetValue(hash, key);
  return v != nullptr ? v : "(absent)";
}

// ---- NLIBCFileGetKeys ----

TEST_F(MultiKeyFile, GetKeysAllKeysLastWins) {
  // The expected 5 equals the hash's entry count after the call: pre, a, b, g and last. Later
  // lines overwrite earlier ones (a ends as 5). Spaces and quotes around " b = \"2\" " are
  // removed. The leading separators of "==g=h=i\r" are skipped, so the key is g, the value keeps
  // its inner '=' and the carriage return is dropped.
  const std::string path = Path("f");
  kvtest::WriteFile(
      path,
      "a=1\n b = \"2\" \n;c=3\n#d=4\na=5\nnovalue\ne=\n =blank\n  f  :  x:y\n==g=h=i\r\n"
      "last=no newline");
  oxn::SzHashOwner hash(NLIBCSzHashAlloc(0));
  ASSERT_GE(NLIBCSzHashSetValue(hash.handle(), "pre", "existing"), 0);

  EXPECT_EQ(NLIBCFileGetKeys(path.c_str(), nullptr, hash.handle(), "="), 5);
  EXPECT_EQ(Value(hash.get(), "a"), "5");
  EXPECT_EQ(Value(hash.get(), "b"), "2");
  EXPECT_EQ(Value(hash.get(), "g"), "h=i");
  EXPECT_EQ(Value(hash.get(), "last"), "no newline");
  EXPECT_EQ(Value(hash.get(), "pre"), "existing");
  // Lines starting with ';' or '#' are comments. "novalue" has no separator and "e=" has an empty
  // value, so neither is stored. The f line has no '=', so it is skipped while the separator set
  // is just "=".
  for (const char* absent : {"c", ";c", "d", "#d", "novalue", "e", "", "f"}) {
    EXPECT_EQ(Value(hash.get(), absent), "(absent)") << absent;
  }
  // Any of the separator characters ends the key.
  EXPECT_EQ(NLIBCFileGetKeys(path.c_str(), nullptr, hash.handle(), "=:"), 6);
  // With ':' in the set, the first separator found ends the key and the spaces around it are
  // trimmed, so f gets "x:y". The count rises to 6 with f added.
  EXPECT_EQ(Value(hash.get(), "f"), "x:y");
}

// With a wanted list the first occurrence wins (a stays 1), while without one the last wins (a
// becomes 3 below).
TEST_F(MultiKeyFile, GetKeysWantedFirstWins) {
  const std::string path = Path("f");
  kvtest::WriteFile(path, "a=1\nb=2\na=3\nc=\nother=9\n");
  const oxn::SzListOwner wanted = ListOf({"a", "c", "missing"});
  oxn::SzHashOwner hash(NLIBCSzHashAlloc(0));
  // 1 because only a is stored: c has an empty value, missing is not in the file, and b and other
  // are not wanted.
  EXPECT_EQ(NLIBCFileGetKeys(path.c_str(), wanted.get(), hash.handle(), "="), 1);
  EXPECT_EQ(Value(hash.get(), "a"), "1");
  EXPECT_EQ(Value(hash.get(), "b"), "(absent)");
  EXPECT_EQ(Value(hash.get(), "other"), "(absent)");
  EXPECT_EQ(Items(wanted.get()), (std::vector<std::string>{"a", "c", "missing"})) << "unchanged";

  // An empty wanted list means every key.
  const oxn::SzListOwner none = ListOf({});
  oxn::SzHashOwner all(NLIBCSzHashAlloc(0));
  // 3 distinct keys (a, b, other), not the 4 stored lines, because the second a replaces the
  // first.
  EXPECT_EQ(NLIBCFileGetKeys(path.c_str(), none.get(), all.handle(), "="), 3);
  EXPECT_EQ(Value(all.get(), "a"), "3");

  // A wanted list sorted ignoring case still matches byte for byte.
  oxn::SzListOwner sorted = ListOf({"B", "b"});
  // The case-ignoring sort only reorders B and b. Lookup still compares bytes, so only b is found
  // and the result is 1.
  NLIBCSzListSort(sorted.get(), NLIBC_SZLIST_SORT_CASE);
  oxn::SzHashOwner some(NLIBCSzHashAlloc(0));
  EXPECT_EQ(NLIBCFileGetKeys(path.c_str(), sorted.get(), some.handle(), "="), 1);
  EXPECT_EQ(Value(some.get(), "b"), "2");
}

// With every wanted key found, reading stops: a pipe whose writer keeps it open does not block.
// Bytes this process has read so far, from /proc/self/io ("rchar").
[[nodiscard]] long long BytesReadByProcess() {
  // Finds the rchar field. Its text starts 7 bytes after the match, past "rchar: ". Returns -1
  // when the field is absent, which the caller asserts against.
  const std::string io = kvtest::ReadFile("/proc/self/io");
  const size_t at = io.find("rchar: ");
  return at == std::string::npos ? -1 : std::stoll(io.substr(at + 7));
}

// 4 << 20 is 4194304 filler bytes. The limit 1 << 20 leaves room for one block plus the
// /proc/self/io read that ends the measurement, yet stays far below a full read.
TEST_F(MultiKeyFile, GetKeysStopsWhenAllWantedFound) {
  // The wanted keys come first, then 4 MiB of other lines: a read that stops once both are
  // found reads one block, not the file.
  const std::string path = Path("f");
  std::string text = "x=0\na=1\nb=2\n";
  text += std::string(4 << 20, '#');
  kvtest::WriteFile(path, text);
  const oxn::SzListOwner wanted = ListOf({"b", "a"});
  oxn::SzHashOwner hash(NLIBCSzHashAlloc(0));
  // Taken right before the call so that the difference covers the call and little else.
  const long long before = BytesReadByProcess();
  ASSERT_GE(before, 0);
  EXPECT_EQ(NLIBCFileGetKeys(path.c_str(), wanted.get(), hash.handle(), "="), 2);
  const long long read = BytesReadByProcess() - before;
  EXPECT_LT(read, 1 << 20) << "the read went on after every wanted key was found";
  EXPECT_EQ(Value(hash.get(), "a"), "1");
  EXPECT_EQ(Value(hash.get(), "b"), "2");
}

// Each case resets the error code first, so the code checked is the one this call recorded. A null
// hash handle and a handle holding a null hash are both parameter errors, and a missing file is an
// open error.
TEST_F(MultiKeyFile, GetKeysFailures) {
  const std::string path = Path("f");
  kvtest::WriteFile(path, "a=1\n");
  oxn::SzHashOwner hash(NLIBCSzHashAlloc(0));
  NLIBCSzHash* null_hash = nullptr;
  struct Case {
    const char* path;
    NLIBCSzHash** hash;
    const char* seps;
    int code;
  };
  const std::string missing = Path("missing");
  const Case cases[] = {
      {nullptr, hash.handle(), "=", NLIBC_ERR_BAD_PARAM},
      {path.c_str(), nullptr, "=", NLIBC_ERR_BAD_PARAM},
      {path.c_str(), &null_hash, "=", NLIBC_ERR_BAD_PARAM},
      {path.c_str(), hash.handle(), nullptr, NLIBC_ERR_BAD_PARAM},
      {missing.c_str(), hash.handle(), "=", NLIBC_ERR_OPEN},
  };
  for (const Case& c : cases) {
    NLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(NLIBCFileGetKeys(c.path, nullptr, c.hash, c.seps), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), c.code);
  }
  // None of the failing calls, the missing file included, put anything into the hash.
  EXPECT_EQ(hash->count, 0);
}

// ---- Sections ----

TEST(FileIsSectionLine, Headers) {
  // The length bounds the bytes examined: "[a]" with length 2 never reaches ']'. Only whitespace
  // may follow ']', as in the 9-byte case, while a leading space rejects the line. A null line, or
  // a length of zero or less, gives 0.
  struct Case {
    const char* line;
    int length;
    int result;
  };
  const Case cases[] = {
      {"[a]", 3, 1},   {"[a] \t\r\n\v\f", 9, 1},
      {"[]", 2, 1},    {"[a]x", 4, 0},
      {" [a]", 4, 0},  {"a]", 2, 0},
      {"[", 1, 0},     {"]", 1, 0},
      {"[a]", 2, 0},  // the length cuts the ']'
      {"[a]", 0, 0},   {"[a]", -1, 0},
      {nullptr, 3, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NLIBCFileIsSectionLine(c.line, c.length), c.result)
        << (c.line != nullptr ? c.line : "(null)") << " " << c.length;
  }
}

TEST_F(MultiKeyFile, EnumSection) {
  const std::string path = Path("f");
  kvtest::WriteFile(path, "[global]\nk=v\n[ x ]\n [indented]\n[a]b] \t\n[open\n[]\n" +
                              std::string(5000, 'z') + "\n[last]");
  oxn::SzListOwner list = ListOf({"pre"});
  // 6 is the list's count after the call, "pre" included. The spaces inside " x " are kept. In
  // "[a]b] \t" the last ']' closes the name. "[]" gives an empty name, and "[last]" counts without
  // a line feed. The indented and unclosed headers, and the 5000-byte line, add nothing.
  EXPECT_EQ(NLIBCFileEnumSection(path.c_str(), list.handle()), 6);
  EXPECT_EQ(Items(list.get()),
            (std::vector<std::string>{"pre", "global", " x ", "a]b", "", "last"}));

  // Headers up to 1023 bytes, line feed included, are accepted.
  for (const auto& [tail, length, ok] :
       {std::tuple{"\n", 1023, true}, std::tuple{"\n", 1024, false}, std::tuple{"", 1023, true},
        std::tuple{"", 1024, false}, std::tuple{"\n", 2000, false}}) {
    // Fills the length minus both brackets minus the tail with 'n'. For example, 1023 with "\n"
    // gives 1020 letters. One header over the limit fails the whole call with -1 instead of being
    // skipped.
    const std::string header = "[" + std::string(length - 2 - std::strlen(tail), 'n') + "]" + tail;
    ASSERT_EQ(header.size(), static_cast<size_t>(length));
    kvtest::WriteFile(path, "[first]\n" + header);
    oxn::SzListOwner sections(NLIBCSzListAlloc(0));
    EXPECT_EQ(NLIBCFileEnumSection(path.c_str(), sections.handle()), ok ? 2 : -1) << length << tail;
  }

  NLIBCErrorSet(0, nullptr, 0);
  // A missing file is an open error, and a null list handle is a parameter error.
  EXPECT_EQ(NLIBCFileEnumSection(Path("missing").c_str(), list.handle()), -1);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_OPEN);
  NLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(NLIBCFileEnumSection(path.c_str(), nullptr), -1);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
}

// ---- Line lists ----

TEST_F(MultiKeyFile, ReadLinesInPiecesOf1023) {
  // Each line is cut into pieces of at most 1023 bytes, and its line feed counts toward the last
  // piece. The 3000-byte line gives 1023, 1023 and 954 bytes plus "\n". The 1023-byte line plus
  // its line feed is 1024 bytes, so the "\n" becomes a piece of its own.
  const std::string path = Path("f");
  const std::string line3000(3000, 'x');
  const std::string line1023(1023, 'y');
  kvtest::WriteFile(path, "a\n\n" + line3000 + "\n" + line1023 + "\nlast");
  oxn::SzListOwner list = ListOf({"pre"});
  // Success returns 0 here, not a count as the other readers do.
  EXPECT_EQ(NLIBCFileReadLines(path.c_str(), list.handle()), 0);
  const std::vector<std::string> expected = {"pre",
                                             "a\n",
                                             "\n",
                                             line3000.substr(0, 1023),
                                             line3000.substr(1023, 1023),
                                             line3000.substr(2046) + "\n",
                                             line1023,
                                             "\n",
                                             "last"};
  EXPECT_EQ(Items(list.get()), expected);

  using Bad = std::tuple<const char*, NLIBCSzList**, int>;
  const Bad bad[] = {
      {nullptr, list.handle(), NLIBC_ERR_BAD_PARAM},
      {path.c_str(), nullptr, NLIBC_ERR_BAD_PARAM},
      {dir_.c_str(), list.handle(), NLIBC_ERR_OPEN},  // only regular files are read
  };
  for (const auto& [p, handle, code] : bad) {
    NLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(NLIBCFileReadLines(p, handle), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), code);
  }
  NLIBCErrorSet(0, nullptr, 0);
  // As with the enumerators, a missing file records an open error rather than giving an empty
  // list.
  EXPECT_EQ(NLIBCFileReadLines(Path("missing").c_str(), list.handle()), -1);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_OPEN);
}

// ---- Patterns ----

TEST(FileLineMatch, Patterns) {
  // Without flags the pattern may match anywhere. With both prefix and suffix flags only the
  // prefix test is made. A line starting with ';' or '#' never matches, even an empty pattern. The
  // no-case flag folds UTF-8 fully, so "ß" matches "SS".
  struct Case {
    const char* line;
    const char* pattern;
    int flags;
    int result;
  };
  const Case cases[] = {
      {"abc.conf", ".conf", NLIBC_MATCH_SUFFIX, 1},
      {"abc.conf\n", ".conf", NLIBC_MATCH_SUFFIX, 1},
      {"abc.conf\nxyz", ".conf", NLIBC_MATCH_SUFFIX, 1},  // up to the last line feed
      {"abc.conf.bak", ".conf", NLIBC_MATCH_SUFFIX, 0},
      {"conf", ".conf", NLIBC_MATCH_SUFFIX, 0},
      {"abc.conf", "abc", NLIBC_MATCH_PREFIX, 1},
      {"xabc", "abc", NLIBC_MATCH_PREFIX, 0},
      {"abc", "abc", NLIBC_MATCH_PREFIX | NLIBC_MATCH_SUFFIX, 1},
      {"xabc", "abc", NLIBC_MATCH_PREFIX | NLIBC_MATCH_SUFFIX, 0},  // prefix wins
      {"xabcx", "abc", 0, 1},
      {"xabx", "abc", 0, 0},
      {"anything", "", 0, 1},
      {";abc", "abc", 0, 0},
      {"#abc", "", 0, 0},
      {" #abc", "#abc", 0, 1},
      {"\xff\xfe", "\xfe", 0, 1},  // bytes, without case folding
      {"ABC.CONF", ".conf", NLIBC_MATCH_SUFFIX, 0},
      {"ABC.CONF", ".conf", NLIBC_MATCH_NOCASE | NLIBC_MATCH_SUFFIX, 1},
      {"\xc3\x84rger", "\xc3\xa4R", NLIBC_MATCH_NOCASE | NLIBC_MATCH_PREFIX, 1},  // Ärger, äR
      {"stra\xc3\x9f"
       "e",
       "STRASSE", NLIBC_MATCH_NOCASE, 1},  // straße
      // U+0250 (2 bytes) upper-cases to U+2C6F (3 bytes): the longer text is compared whole.
      {"x", "\xc9\x90", NLIBC_MATCH_NOCASE, 0},
      {"a\xc9\x90z", "\xe2\xb1\xaf", NLIBC_MATCH_NOCASE, 1},
      {"\xe2\xb1\xaf", "\xc9\x90", NLIBC_MATCH_NOCASE, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NLIBCFileLineMatch(c.line, c.pattern, c.flags), c.result)
        << "[" << c.line << "] [" << c.pattern << "] " << std::hex << c.flags;
  }
}

TEST(FileLineMatch, Failures) {
  const std::tuple<const char*, const char*, int, int> cases[] = {
      {nullptr, "a", 0, NLIBC_ERR_BAD_PARAM},
      {"a", nullptr, 0, NLIBC_ERR_BAD_PARAM},
      {"a", "a", -1, NLIBC_ERR_BAD_PARAM},
      {"a\xff", "a", NLIBC_MATCH_NOCASE, NLIBC_ERR_UNICODE},  // invalid UTF-8 cannot be folded
  };
  for (const auto& [line, pattern, flags, code] : cases) {
    NLIBCErrorSet(0, nullptr, 0);
    // Failures return 0, the same as no match, so only the recorded code tells them apart.
    EXPECT_EQ(NLIBCFileLineMatch(line, pattern, flags), 0);
    EXPECT_EQ(NLIBCErrorGetCode(), code);
  }
}

// ---- Directory listings ----

TEST_F(MultiKeyFile, EnumDir) {
  // The fixture mixes files, directories, links to each, a dangling link and a FIFO, so the cases
  // can show what each type flag admits.
  for (const char* f : {"a.conf", "B.CONF", "c.txt", ".hidden.conf", "#x.conf"})
    kvtest::WriteFile(Path(f), "");
  ASSERT_EQ(::mkdir(Path("sub.conf").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("a.conf", Path("link.conf").c_str()), 0);
  ASSERT_EQ(::symlink("sub", Path("linkdir").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", Path("dangling.conf").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("fifo.conf").c_str(), 0600), 0);

  struct Case {
    const char* pattern;
    int flags;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {".conf", NLIBC_ENUM_FILE | NLIBC_MATCH_SUFFIX, {".hidden.conf", "a.conf", "link.conf"}},
      {".conf",
       NLIBC_ENUM_FILE | NLIBC_MATCH_SUFFIX | NLIBC_MATCH_NOCASE,
       {".hidden.conf", "B.CONF", "a.conf", "link.conf"}},
      {".conf", NLIBC_ENUM_DIR | NLIBC_MATCH_SUFFIX, {"sub.conf"}},
      {nullptr, NLIBC_ENUM_DIR, {"linkdir", "sub", "sub.conf"}},
      {nullptr,
       0,
       {"#x.conf", ".hidden.conf", "B.CONF", "a.conf", "c.txt", "link.conf", "linkdir", "sub",
        "sub.conf"}},
      {"sub", NLIBC_MATCH_PREFIX, {"sub", "sub.conf"}},
      {"x", 0, {"c.txt"}},  // "#x.conf" is a comment to the pattern match
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << (c.pattern ? c.pattern : "(null)") << " " << std::hex << c.flags);
    oxn::SzListOwner list = ListOf({"pre"});
    // The count includes "pre". The listing order is not fixed, so the names after "pre" are
    // sorted before comparing. Links are classed by what they point at: link.conf counts as a file
    // and linkdir as a directory. The dangling link and the FIFO appear in no case, and "#x.conf"
    // is skipped by the pattern match as a comment.
    EXPECT_EQ(NLIBCFileEnumDir(dir_.c_str(), c.pattern, list.handle(), c.flags),
              static_cast<int>(c.names.size()) + 1);
    std::vector<std::string> names = Items(list.get());
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "pre");
    names.erase(names.begin());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names);
  }

  oxn::SzListOwner list(NLIBCSzListAlloc(0));
  using Bad = std::tuple<const char*, NLIBCSzList**, int>;
  // A null directory, a null handle and the flags value -1 are each refused as parameter errors.
  const Bad bad[] = {
      {nullptr, list.handle(), 0},
      {dir_.c_str(), nullptr, 0},
      {dir_.c_str(), list.handle(), -1},
  };
  for (const auto& [dir, handle, flags] : bad) {
    NLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(NLIBCFileEnumDir(dir, nullptr, handle, flags), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
  }
  // A missing path and a regular file are both open errors, not parameter errors.
  for (const std::string& not_dir : {Path("missing"), Path("c.txt")}) {
    NLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(NLIBCFileEnumDir(not_dir.c_str(), nullptr, list.handle(), 0), -1);
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_OPEN);
  }
}

// ---- Tokens ----

TEST(StrTok, AppendsNonEmptyTokens) {
  // Empty tokens are dropped, and every character of the delimiter string splits. An empty
  // delimiter string returns the whole text as one token.
  struct Case {
    const char* text;
    const char* delims;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"a,b,,c,", ",", {"a", "b", "c"}},  {",,,", ",", {}},     {"", ",", {}},
      {"a b\tc", " \t", {"a", "b", "c"}}, {"abc", "", {"abc"}},
  };
  for (const Case& c : cases) {
    oxn::SzListOwner list = ListOf({"pre"});
    std::vector<std::string> expected = c.tokens;
    expected.insert(expected.begin(), "pre");
    // The result counts only the tokens appended, unlike the enumerators, whose counts include
    // "pre".
    EXPECT_EQ(NLIBCStrTok(c.text, c.delims, list.handle()), static_cast<int>(c.tokens.size()))
        << c.text;
    EXPECT_EQ(Items(list.get()), expected) << c.text;
  }
  oxn::SzListOwner list(NLIBCSzListAlloc(0));
  NLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(NLIBCStrTok(nullptr, ",", list.handle()), -1);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
  NLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(NLIBCStrTok("a", ",", nullptr), -1);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);

  // Growth of the list while appending many tokens.
  std::string many;
  // The trailing ';' adds no empty token. The list starts empty, so index 999 holds the last
  // token.
  for (int i = 0; i < 1000; ++i) many += "token" + std::to_string(i) + ";";
  EXPECT_EQ(NLIBCStrTok(many.c_str(), ";", list.handle()), 1000);
  ASSERT_EQ(list->count, 1000);
  EXPECT_STREQ(NLIBCSzListGet(list.get(), 999), "token999");
}

}  // namespace
