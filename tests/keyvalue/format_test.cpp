// The key-value line format as one table, read with NLIBCFileGetKeyValue and rewritten with
// NLIBCFileSetKeyValue; and the primitives it rests on: trimming, token splitting, key match.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <string_view>

#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "tests/keyvalue/kv_test_util.h"

using namespace std::string_view_literals;

namespace {

// One table row: read_rc is the value's length plus its NUL ("value" gives 6, an empty value 1),
// or 0 when the key is absent or has no value; after is the whole file once a rewrite with the
// default line format has run.
struct FormatCase {
  const char* name;
  std::string_view file;  // file content before
  const char* key;
  int read_rc;             // NLIBCFileGetKeyValue result with a 64-byte buffer
  const char* value;       // value read when read_rc > 0
  std::string_view after;  // file content after NLIBCFileSetKeyValue(key, "new", "%s=%s\n")
};

// Rules the rows pin down: only space, tab, CR and LF count as blanks; ';' or '#' comments out a
// line only at its first byte; keys are compared exactly, inner blanks included; a rewrite keeps
// the line's bytes before the '=' ending the key and always ends the new line with LF, even in a
// CRLF file; later duplicates are dropped; text after a NUL is invisible to reading but copied
// through.
const FormatCase kFormatCases[] = {
    {"plain", "a=1\nkey=value\nb=2\n", "key", 6, "value", "a=1\nkey=new\nb=2\n"},
    {"quoted_value", "key=\"a b\"\n", "key", 4, "a b", "key=new\n"},
    {"blanks_inside_quotes_kept", "key=\" a \"\n", "key", 4, " a ", "key=new\n"},
    {"blanks_around_key_and_equals", "  key  =  \"a b\"  \n", "key", 4, "a b", "  key  =new\n"},
    {"tab_and_cr_are_blanks", "key\t=\tv\r\n", "key", 2, "v", "key\t=new\n"},
    {"crlf_file", "a=1\r\nkey=v\r\nb=2\r\n", "key", 2, "v", "a=1\r\nkey=new\nb=2\r\n"},
    {"quoted_key", "\"key\"=v\n", "key", 2, "v", "\"key\"=new\n"},
    {"key_with_inner_blank", "my key = v\n", "my key", 2, "v", "my key =new\n"},
    {"inner_blanks_compared", "my\tkey=v\nmy  key=w\n", "my key", 0, nullptr,
     "my\tkey=v\nmy  key=w\nmy key=new\n"},
    {"semicolon_comment", ";key=x\nkey=y\n", "key", 2, "y", ";key=x\nkey=new\n"},
    {"hash_comment_only", "#key=x\n", "key", 0, nullptr, "#key=x\nkey=new\n"},
    {"marker_after_blank_is_key", " #key=x\n", "#key", 2, "x", " #key=new\n"},
    {"marker_after_blank_not_plain_key", " #key=x\n", "key", 0, nullptr, " #key=x\nkey=new\n"},
    {"duplicates_first_wins", "key=1\nb=2\nkey=3\nc=4\n", "key", 2, "1", "key=new\nb=2\nc=4\n"},
    {"no_value_is_absent", "key=\n", "key", 0, nullptr, "key=new\n"},
    {"no_value_then_value", "key=\nkey=2\n", "key", 2, "2", "key=new\n"},
    {"blank_value_is_empty", "key=   \n", "key", 1, "", "key=new\n"},
    {"two_quotes_is_empty", "key=\"\"\n", "key", 1, "", "key=new\n"},
    {"equals_inside_value", "key=a=b==c\n", "key", 7, "a=b==c", "key=new\n"},
    {"last_line_without_newline", "a=1\nkey=v", "key", 2, "v", "a=1\nkey=new\n"},
    {"absent_last_line_without_newline", "a=1", "key", 0, nullptr, "a=1\nkey=new\n"},
    {"absent_appended", "a=1\n", "key", 0, nullptr, "a=1\nkey=new\n"},
    {"empty_file", "", "key", 0, nullptr, "key=new\n"},
    {"line_without_equals", "x=1\n  key  \ny=2\n", "key", 0, nullptr, "x=1\n  key=new\ny=2\n"},
    {"case_sensitive", "KEY=v\n", "key", 0, nullptr, "KEY=v\nkey=new\n"},
    {"longer_keys_differ", "keyx=v\nkey2=w\n", "key", 0, nullptr, "keyx=v\nkey2=w\nkey=new\n"},
    {"leading_equals_skipped", "==key=v\n", "key", 2, "v", "==key=new\n"},
    {"single_quote_char_kept", "key=\"v\n", "key", 3, "\"v", "key=new\n"},
    {"inner_quotes_kept", "key=a\"b\"c\n", "key", 6, "a\"b\"c", "key=new\n"},
    {"blank_lines", "\n   \nkey=v\n\n", "key", 2, "v", "\n   \nkey=new\n\n"},
    {"nul_ends_line_text", "key=va\0lue\nb=1\n"sv, "key", 3, "va", "key=new\nb=1\n"},
    {"nul_line_copied_whole", "x\0key=1\nkey=2\n"sv, "key", 2, "2", "x\0key=1\nkey=new\n"sv},
};

// Argument-dependent lookup finds this in the row's namespace, so failure messages give the row's
// name instead of its bytes, some of which are NUL.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

// Path and Names come from the scratch directory base; the row comes from the parameter interface.
class FormatTable : public kvtest::ScratchDir, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FormatTable, ReadsAndRewrites) {
  const FormatCase& c = GetParam();
  const std::string path = Path("f.conf");
  kvtest::WriteFile(path, std::string(c.file));

  char buf[64];
  // Filling with '#' makes any write by a failed lookup visible in buf[0].
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(NLIBCFileGetKeyValue(path.c_str(), c.key, buf, sizeof buf, 0), c.read_rc);
  if (c.read_rc > 0) {
    EXPECT_STREQ(buf, c.value);
  } else {
    // A miss returns 0 rather than -1 and records the not-found code.
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_KEY_NOT_FOUND);
    EXPECT_EQ(buf[0], '#') << "an absent key leaves the buffer alone";
  }
  // A null buffer of size 0 asks for the length only and must give the same count as the real
  // read.
  EXPECT_EQ(NLIBCFileGetKeyValue(path.c_str(), c.key, nullptr, 0, 0), c.read_rc) << "length only";

  ASSERT_EQ(NLIBCFileSetKeyValue(path.c_str(), c.key, "new", nullptr), 1);
  EXPECT_EQ(kvtest::ReadFile(path), std::string(c.after));
  // Whatever the line looked like, the key now reads back with the new value.
  EXPECT_EQ(NLIBCFileGetKeyValue(path.c_str(), c.key, buf, sizeof buf, 0), 4);
  EXPECT_STREQ(buf, "new");
  // The rewrite goes through a temporary file; only the target may remain afterwards.
  EXPECT_EQ(Names(), std::vector<std::string>{"f.conf"}) << "no temporary file left";
}

// The row name becomes the test-name suffix, which is why names hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(KeyValue, FormatTable, ::testing::ValuesIn(kFormatCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- NLIBCStrTrimSpace ----

struct TrimCase {
  const char* in;
  const char* out;
};

// Only space, tab, CR and LF are trimmed (\v and \f stay). Blanks go first, and then one pair of
// double quotes comes off only when the rest both starts and ends with one and is at least two
// bytes long; a lone quote and single quotes stay.
const TrimCase kTrimCases[] = {
    {"abc", "abc"},
    {"  a b  ", "a b"},
    {"\t\r\n a\tb \n\r", "a\tb"},
    {"\"a b\"", "a b"},
    {" \" a \" ", " a "},
    {"\"\"", ""},
    {"\"", "\""},
    {"\"a", "\"a"},
    {"\"a\"b\"", "a\"b"},
    {"\"\"x\"\"", "\"x\""},
    {"", ""},
    {" \t\r\n", ""},
    {"\va\f", "\va\f"},
    {"'x'", "'x'"},
};

// Each row runs three ways: a null destination trims in place, a destination equal to the source
// does the same, and a separate destination receives the result while the source stays unchanged;
// the return is the result's length, 3 for "  a b  ".
TEST(StrTrimSpace, TrimsInPlaceAndIntoDestination) {
  for (const TrimCase& c : kTrimCases) {
    SCOPED_TRACE(::testing::Message() << "input [" << c.in << "]");
    char in_place[64];
    std::strcpy(in_place, c.in);
    EXPECT_EQ(NLIBCStrTrimSpace(in_place, nullptr), static_cast<int>(std::strlen(c.out)));
    EXPECT_STREQ(in_place, c.out);

    char same[64];
    std::strcpy(same, c.in);
    EXPECT_EQ(NLIBCStrTrimSpace(same, same), static_cast<int>(std::strlen(c.out)));
    EXPECT_STREQ(same, c.out);

    char src[64];
    char dst[64];
    std::strcpy(src, c.in);
    std::memset(dst, 'z', sizeof dst);
    EXPECT_EQ(NLIBCStrTrimSpace(src, dst), static_cast<int>(std::strlen(c.out)));
    EXPECT_STREQ(dst, c.out);
    EXPECT_STREQ(src, c.in) << "the source stays as it was";
  }
}

TEST(StrTrimSpace, RejectsNullSourceAndDestinationInsideSource) {
  char text[] = "  abc  ";
  NLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(NLIBCStrTrimSpace(nullptr, text), -1);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
  // A destination that starts inside the source, up to and including its NUL at offset 7, is
  // refused before anything is written.
  for (size_t offset : {size_t{1}, size_t{4}, std::strlen(text)}) {
    NLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(NLIBCStrTrimSpace(text, text + offset), -1) << offset;
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
    EXPECT_STREQ(text, "  abc  ");
  }
  // Behind the source's NUL is outside it.
  char buf[32] = "  abc  ";
  // buf + 8 lies just past the NUL at index 7, so it is accepted and receives "abc", length 3.
  EXPECT_EQ(NLIBCStrTrimSpace(buf, buf + 8), 3);
  EXPECT_STREQ(buf + 8, "abc");
  // A destination in front of the source may overlap it.
  char shifted[16] = "xx  \"ab\"";
  // The source trims to ab; writing it one byte before the source's start is allowed even though
  // the two ranges overlap.
  EXPECT_EQ(NLIBCStrTrimSpace(shifted + 2, shifted + 1), 2);
  EXPECT_STREQ(shifted + 1, "ab");
}

// ---- NLIBCStrNextToken ----

TEST(StrNextToken, SkipsEmptyTokensAndEndsWithNullCursor) {
  // Runs of delimiters yield no empty tokens, and the blank in "c d" stays because only ','
  // splits; after the last token the cursor becomes null, so a further call returns null.
  char text[] = ",,a,b,,c d,";
  char* cursor = text;
  std::vector<std::string> tokens;
  while (const char* t = NLIBCStrNextToken(&cursor, ",")) tokens.emplace_back(t);
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", "c d"}));
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(NLIBCStrNextToken(&cursor, ","), nullptr);

  // The delimiter set may change between calls; the cursor lands just past the delimiter that
  // ended the token, here at "w".
  char two[] = "k=v\nw";
  cursor = two;
  EXPECT_STREQ(NLIBCStrNextToken(&cursor, "="), "k");
  EXPECT_STREQ(NLIBCStrNextToken(&cursor, "\n"), "v");
  EXPECT_STREQ(cursor, "w") << "the cursor moves past the delimiter";

  // An empty string, or one made only of delimiters, gives no token; a null cursor pointer or a
  // null delimiter set also gives null.
  char empty[] = "";
  cursor = empty;
  EXPECT_EQ(NLIBCStrNextToken(&cursor, ","), nullptr);
  char only[] = ";;;";
  cursor = only;
  EXPECT_EQ(NLIBCStrNextToken(&cursor, ";"), nullptr);
  EXPECT_EQ(NLIBCStrNextToken(nullptr, ","), nullptr);
  cursor = text;
  EXPECT_EQ(NLIBCStrNextToken(&cursor, nullptr), nullptr);
}

// ---- NLIBCFileLineKeyMatch ----

struct LineKeyCase {
  const char* line;
  const char* key;
  // 1 when the line's first '='-separated piece, stripped of blanks and one pair of quotes, equals
  // the key, else 0.
  int match;
  const char* line_after;  // the line as a C string after the call
};

// The call writes NUL over any leading '='s and over the '=' that ends the key piece, so
// line_after shows only that piece, and a line without '=' stays whole. A ';' or '#' at the first
// byte marks a comment; an empty line has no piece, while "\n" trims to the empty key.
const LineKeyCase kLineKeyCases[] = {
    {"key=value\n", "key", 1, "key"},
    {"  \"key\" = v", "key", 1, "  \"key\" "},
    {"==key==v", "key", 1, ""},  // every '=' up to the end of the piece becomes a NUL
    {"key\n", "key", 1, "key\n"},
    {"key", "key", 1, "key"},
    {";key=v", "key", 0, ";key=v"},
    {"#key=v", "key", 0, "#key=v"},
    {" #key=v", "#key", 1, " #key"},
    {"Key=v", "key", 0, "Key"},
    {"keys=v", "key", 0, "keys"},
    {"===", "key", 0, ""},
    {"", "", 0, ""},
    {"\n", "", 1, "\n"},  // a blank piece trims to the empty key
    {" = v", "", 1, " "},
};

TEST(FileLineKeyMatch, MatchesFirstPieceAndCutsLine) {
  for (const LineKeyCase& c : kLineKeyCases) {
    SCOPED_TRACE(::testing::Message() << "line [" << c.line << "] key [" << c.key << "]");
    char line[64];
    std::strcpy(line, c.line);
    EXPECT_EQ(NLIBCFileLineKeyMatch(line, c.key), c.match);
    EXPECT_STREQ(line, c.line_after);
  }
  char line[] = "k=v";
  NLIBCErrorSet(0, nullptr, 0);
  // A null line or key returns 0, not -1, and sets the bad-parameter code.
  EXPECT_EQ(NLIBCFileLineKeyMatch(nullptr, "k"), 0);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
  NLIBCErrorSet(0, nullptr, 0);
  EXPECT_EQ(NLIBCFileLineKeyMatch(line, nullptr), 0);
  EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
}

using LineKeyFile = kvtest::ScratchDir;

// The streaming file reader and the line primitive agree on which lines carry a key.
TEST_F(LineKeyFile, RewriteAgreesWithLineKeyMatch) {
  for (const LineKeyCase& c : kLineKeyCases) {
    std::string line = c.line;
    // The file form needs a trailing LF, so rows without one get it here.
    if (line.empty() || line.back() != '\n') line += '\n';
    SCOPED_TRACE(::testing::Message() << "line [" << line << "] key [" << c.key << "]");
    std::string copy = line;
    // The primitive writes NULs into its argument, so it works on a copy and line stays intact for
    // the comparison below.
    const int carried = NLIBCFileLineKeyMatch(copy.data(), c.key);
    const std::string path = Path("one");
    kvtest::WriteFile(path, line);
    ASSERT_EQ(NLIBCFileSetKeyValue(path.c_str(), c.key, "V", nullptr), 1);
    const std::string after = kvtest::ReadFile(path);
    // A carried key is replaced in place; otherwise the line is kept and the key appended.
    EXPECT_EQ(after.starts_with(line), carried == 0) << after;
  }
}

// Random lines against a model made of the C-string primitives: the first line that
// NLIBCFileLineKeyMatch accepts and that has a value gives the read result; a rewrite replaces
// the first accepted line by its text before the '=' ending the key piece (or its trimmed text)
// with the new value, drops later accepted lines and copies all others byte for byte.
TEST_F(LineKeyFile, RandomLinesAgreeWithPrimitives) {
  // The keys cover a blank inside the key, a key written with its own quotes, a one-byte key and
  // the empty key.
  const char* const kKeys[] = {"key", "k y", "\"k\"", "k", ""};
  // A fixed seed makes every round reproducible from the round number shown in the trace.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 250; ++round) {
    const std::string key = kKeys[rng() % std::size(kKeys)];
    // Lines of random tokens: the key bare and quoted, blanks, '=', quotes, markers, a NUL.
    const std::string tokens[] = {key, "\"" + key + "\"",   " ", "\t", "\r", "=", "\"", ";", "#",
                                  "x", std::string(1, '\0')};
    // One to twelve lines, each of zero to five tokens.
    std::vector<std::string> lines(1 + rng() % 12);
    for (std::string& line : lines) {
      for (size_t n = rng() % 6; n > 0; --n) line += tokens[rng() % std::size(tokens)];
    }
    // One round in four leaves the last line without an LF.
    const bool last_newline = rng() % 4 != 0;

    std::string file;
    std::string expected_after;
    std::string expected_value;
    int expected_rc = 0;
    bool replaced = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      const bool has_newline = i + 1 < lines.size() || last_newline;
      const std::string raw = lines[i] + (has_newline ? "\n" : "");
      file += raw;
      // Building from c_str() stops at the first NUL, giving the text the C primitives see, while
      // raw keeps the bytes the rewrite must copy.
      const std::string text = raw.c_str();  // what C string functions see
      std::string copy = text;
      if (NLIBCFileLineKeyMatch(copy.data(), key.c_str()) == 0) {
        expected_after += raw;
        continue;
      }
      std::string split = text;
      char* cursor = split.data();
      (void)NLIBCStrNextToken(&cursor, "=");
      char* value = NLIBCStrNextToken(&cursor, "\n");
      if (value != nullptr && expected_rc == 0) {
        // Only the first line with a value sets the result: its trimmed length plus one.
        expected_rc = NLIBCStrTrimSpace(value, nullptr) + 1;
        expected_value = value;
      }
      // Later lines that carry the key are dropped from the expected file.
      if (replaced) continue;
      replaced = true;
      // The kept prefix is the text before the first '=' after any leading '='s, so "==key=v"
      // keeps "==key"; without such an '=' it is the whole text with trailing blanks removed.
      const size_t piece = text.find_first_not_of('=');
      const size_t equals = piece == std::string::npos ? piece : text.find('=', piece);
      std::string k = text.substr(0, equals);
      if (equals == std::string::npos) {
        while (!k.empty() && std::strchr(" \t\r\n", k.back()) != nullptr) k.pop_back();
      }
      expected_after += k + "=new\n";
    }
    // An absent key is appended, after an LF if the file did not end with one.
    if (!replaced)
      expected_after += (!file.empty() && file.back() != '\n' ? "\n" : "") + key + "=new\n";

    SCOPED_TRACE(::testing::Message() << "round " << round << " key [" << key << "] file ["
                                      << ::testing::PrintToString(file) << "]");
    const std::string path = Path("random");
    kvtest::WriteFile(path, file);
    // A line holds at most five tokens of at most five bytes, so any value plus its NUL fits in 32
    // bytes.
    char buf[32];
    ASSERT_EQ(NLIBCFileGetKeyValue(path.c_str(), key.c_str(), buf, sizeof buf, 0), expected_rc);
    if (expected_rc > 0) {
      EXPECT_EQ(std::string(buf), expected_value);
    }
    ASSERT_EQ(NLIBCFileSetKeyValue(path.c_str(), key.c_str(), "new", nullptr), 1);
    ASSERT_EQ(kvtest::ReadFile(path), expected_after);
  }
}

}  // namespace
