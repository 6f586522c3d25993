// The checksum list "checksum.nimb" and its sampling fields. The input is a list; each line
// (cut at its first NUL, as the verifier reads it) is split as an entry or parsed as a trailer.
// Properties:
// - the five entry fields agree with a reference splitter written from the line format, and
//   each is a non-empty run of non-blanks of at most 15 characters (the name 255), in line order
//   with only blanks between them;
// - the trailer's totals agree with a reference that reads blank-separated words;
// - the sample of a file with the input as content, asked for with the entry's sample key,
//   agrees with the window rule (key below the size refused, window start, byte sum, size);
// - the comparison with the reference checksum output ("/tmp/cksum.tmp", here the input itself)
//   agrees with a comparison of the first line's first two words.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/cksum/cksum.h"
#include "lib/core/cksum/cksum_internal.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Whole-word decimal number that fits int64_t.
std::optional<int64_t> ReferenceCount(std::string_view word) {
  if (word.empty() || word.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return v;
}

// Fields of an entry line: runs of non-blanks, each cut to its limit (the rest of a run is the
// next field).
std::vector<std::string_view> ReferenceFields(std::string_view line) {
  static constexpr size_t kLimits[5] = {15, 15, 255, 15, 15};
  std::vector<std::string_view> fields;
  size_t pos = 0;
  for (const size_t limit : kLimits) {
    while (pos < line.size() && Blank(line[pos])) ++pos;
    size_t end = pos;
    while (end < line.size() && !Blank(line[end]) && end - pos < limit) ++end;
    if (end == pos) break;
    fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && Blank(line[pos])) ++pos;
    size_t end = pos;
    while (end < line.size() && !Blank(line[end])) ++end;
    if (end > pos) words.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

void CheckEntry(std::string_view line, bool* sampled, std::string_view input) {
  oxn::cksum::EntryFields f;
  const bool ok = oxn::cksum::SplitEntry(line, &f);
  const std::vector<std::string_view> want = ReferenceFields(line);
  FUZZ_CHECK(ok == (want.size() == 5));
  if (!ok) return;
  const std::string_view got[5] = {f.crc, f.size, f.name, f.key, f.sum};
  const char* cursor = line.data();
  for (size_t i = 0; i < 5; ++i) {
    FUZZ_CHECK(got[i] == want[i]);
    FUZZ_CHECK(!got[i].empty() && got[i].size() <= (i == 2 ? 255u : 15u));
    FUZZ_CHECK(got[i].data() >= cursor && got[i].data() + got[i].size() <= line.data() + line.size());
    for (const char* p = cursor; p < got[i].data(); ++p) FUZZ_CHECK(Blank(*p));
    for (const char c : got[i]) FUZZ_CHECK(!Blank(c));
    cursor = got[i].data() + got[i].size();
  }
  int64_t key = 0;
  const bool counted = oxn::cksum::ParseCount(f.key, &key);
  const std::optional<int64_t> want_key = ReferenceCount(f.key);
  FUZZ_CHECK(counted == want_key.has_value() && (!counted || key == *want_key));

  if (*sampled || !counted) return;
  *sampled = true;
  // The sample of a file holding the whole input.
  const std::string path = std::string(oxn::fuzz::kScratch) + "/sampled";
  oxn::fuzz::WriteFile(path, input);
  const int64_t s = static_cast<int64_t>(input.size());
  int64_t k = key, sum = -1, size = -1;
  const int rc = NIMBCksumSampleGet(path.c_str(), &k, &sum, &size);
  if (s == 0) {
    FUZZ_CHECK(rc == 0 && k == 0 && sum == 2767 && size == 0);
    return;
  }
  if (key < s) {
    FUZZ_CHECK(rc == NIMB_CKSUM_ERR_KEY);
    return;
  }
  const int64_t o = key - s;
  const int64_t w = o <= s - 4 ? o : (o > 3 ? o - 4 : (s >= 4 ? s - 4 : 0));
  const int64_t n = s < 4 ? s : 4;
  int64_t total = 0;
  bool readable = w + n <= s;
  for (int64_t i = 0; readable && i < n; ++i) total += static_cast<unsigned char>(input[static_cast<size_t>(w + i)]);
  if (!readable) {
    // A window past the end of the file cannot be read in full.
    FUZZ_CHECK(rc == NIMB_CKSUM_ERR_SHORT_READ || rc == NIMB_CKSUM_ERR_SEEK);
    return;
  }
  FUZZ_CHECK(rc == 0 && k == w && sum == total && size == s);
  FUZZ_CHECK(k >= 0 && k < s && sum >= 0 && sum <= 4 * 255);
}

void CheckTrailer(std::string_view line, int64_t totals[3]) {
  int64_t got[3] = {};
  const bool ok = oxn::cksum::ParseTrailer(line, got);
  const std::vector<std::string_view> words = Words(line.substr(1));
  bool want = words.size() >= 4 && words[0] == "Nimbcksum";
  for (size_t i = 1; want && i < 4; ++i) {
    const auto v = ReferenceCount(words[i]);
    want = v.has_value();
    if (want) totals[i - 1] = *v;
  }
  FUZZ_CHECK(ok == want);
  for (int i = 0; ok && i < 3; ++i) FUZZ_CHECK(got[i] == totals[i]);
}

void CheckCompare(std::string_view input) {
  // The reference output is the input; the expected CRC and size are the input's first two
  // words, and then the same words with one byte changed.
  oxn::fuzz::WriteFile(oxn::cksum::kTmpPath, input);
  const size_t nl = input.find('\n');
  const std::string_view first = input.substr(0, nl);
  const std::vector<std::string_view> words = Words(first);
  if (words.size() < 2) {
    FUZZ_CHECK(NIMBCksumCompareOutput("0", "0") == NIMB_CKSUM_ERR_MISMATCH);
    return;
  }
  const std::string crc(words[0]);
  const std::string size(words[1]);
  const bool c_strings = crc.find('\0') == std::string::npos && size.find('\0') == std::string::npos;
  FUZZ_CHECK(NIMBCksumCompareOutput(crc.c_str(), size.c_str()) == (c_strings ? 0 : NIMB_CKSUM_ERR_MISMATCH));
  std::string other = crc;
  other.back() = other.back() == 'x' ? 'y' : 'x';
  FUZZ_CHECK(NIMBCksumCompareOutput(other.c_str(), size.c_str()) == NIMB_CKSUM_ERR_MISMATCH);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = oxn::fuzz::AsText(data, size);
  std::string_view rest = input;
  bool sampled = false;
  int64_t totals[3] = {};
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.size() > 511) continue;  // the verifier refuses longer lines before splitting them
    line = line.substr(0, line.find('\0'));
    if (line.empty()) continue;
    if (line.front() == '#') {
      CheckTrailer(line, totals);
    } else {
      CheckEntry(line, &sampled, input);
    }
  }
  CheckCompare(input);
  return 0;
}
