// Key-value lines and sections (NLIBCFileGetKeyValue, NLIBCFileSetKeyValue,
// NLIBCFileEnumSection). The input's first line is the key (cut at 32 bytes), the rest is the
// file. Properties:
// - reading a key agrees with a plain reference of the format (first or last matching line,
//   trimmed value, lines without a value skipped), also in its length-only and too-small-buffer
//   answers;
// - setting the key and reading it back gives the value set, and another key reads as before;
// - the key test of single lines agrees with the same reference;
// - the section names agree with a reference and lie inside the file's header lines.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/strings/szlist.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using oxn::fuzz::kScratch;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The value of key in text as the format defines it; nothing when absent.
std::optional<std::string> ReferenceValue(std::string_view text, std::string_view key, bool last) {
  std::optional<std::string> result;
  for (std::string_view line : Lines(text)) {
    line = line.substr(0, line.find('\0'));  // a C string ends at its NUL
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    size_t begin = 0;
    while (begin < line.size() && line[begin] == '=') ++begin;  // empty pieces are skipped
    if (begin == line.size()) continue;
    const size_t eq = line.find('=', begin);
    // The line feed ending the line belongs to the line as a blank of the last piece.
    if (Trim(line.substr(begin, eq == std::string_view::npos ? std::string_view::npos : eq - begin)) != key) continue;
    if (eq == std::string_view::npos || eq + 1 == line.size()) continue;  // no value
    result = std::string(Trim(line.substr(eq + 1)));
    if (!last) break;
  }
  return result;
}

// The section names of text as the format defines them; nothing when a header is too long.
std::optional<std::vector<std::string>> ReferenceSections(std::string_view text) {
  std::vector<std::string> names;
  const auto is_space = [](char c) { return IsBlank(c) || c == '\v' || c == '\f'; };
  std::vector<std::string_view> lines = Lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool newline = lines[i].data() + lines[i].size() < text.data() + text.size();
    std::string line(lines[i]);
    if (newline) line += '\n';
    line = line.substr(0, line.find('\0'));
    if (line.empty() || line.front() != '[') continue;
    size_t last = line.size() - 1;
    while (last > 0 && is_space(line[last])) --last;
    if (last == 0 || line[last] != ']') continue;
    if (line.size() > 1023) return std::nullopt;
    names.push_back(line.substr(1, last - 1));
  }
  return names;
}

void CheckRead(const std::string& path, std::string_view text, const std::string& key) {
  for (const int flags : {0, static_cast<int>(NLIBC_KV_LAST_MATCH)}) {
    const std::optional<std::string> want = ReferenceValue(text, key, flags != 0);
    std::vector<char> buf(text.size() + 2, '\x7f');
    const int got = NLIBCFileGetKeyValue(path.c_str(), key.c_str(), buf.data(), static_cast<int>(buf.size()), flags);
    const int measured = NLIBCFileGetKeyValue(path.c_str(), key.c_str(), nullptr, 0, flags);
    if (!want) {
      FUZZ_CHECK(got == 0 && measured == 0);
      continue;
    }
    FUZZ_CHECK(got == static_cast<int>(want->size()) + 1 && measured == got);
    FUZZ_CHECK(std::string(buf.data()) == *want);
    if (want->empty()) continue;
    // One byte short: a failure that leaves the buffer as it was.
    std::vector<char> small(want->size(), '\x7f');
    FUZZ_CHECK(NLIBCFileGetKeyValue(path.c_str(), key.c_str(), small.data(), static_cast<int>(small.size()), flags) == -1);
    for (const char c : small) FUZZ_CHECK(c == '\x7f');
  }
}

// Whether the key can be written and read back: a key line's key is a trimmed, unquoted piece
// without '=' that does not start a comment, and every line of the key in the file has its key
// text before its first '=' (a rewritten line keeps that text; what replaces a line of the key
// without any '=', or one whose key follows leading '=', is not fixed by the format).
bool RoundTripKey(std::string_view text, std::string_view key) {
  if (key.empty() || key.find('=') != std::string_view::npos || key.front() == ';' || key.front() == '#' ||
      Trim(key) != key || key.front() == '"') {
    return false;
  }
  for (std::string_view line : Lines(text)) {
    line = line.substr(0, line.find('\0'));
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (Trim(line.substr(0, eq)) == key && eq != std::string_view::npos) continue;
    if (line.front() == '=' || eq == std::string_view::npos) {
      size_t begin = 0;
      while (begin < line.size() && line[begin] == '=') ++begin;
      if (begin < line.size() && Trim(line.substr(begin, line.find('=', begin) - begin)) == key) return false;
    }
  }
  return true;
}

// Every line's key test agrees with the key piece of the format.
void CheckLineMatch(std::string_view text, const std::string& key) {
  for (std::string_view line : Lines(text)) {
    std::string copy(line.substr(0, line.find('\0')));
    bool want = false;
    if (!copy.empty() && copy.front() != ';' && copy.front() != '#') {
      const size_t begin = copy.find_first_not_of('=');
      if (begin != std::string::npos) want = Trim(std::string_view(copy).substr(begin, copy.find('=', begin) - begin)) == key;
    }
    FUZZ_CHECK(NLIBCFileLineKeyMatch(copy.data(), key.c_str()) == (want ? 1 : 0));
  }
}

void CheckSections(const std::string& path, std::string_view text) {
  oxn::SzListOwner list(NLIBCSzListAlloc(0));
  FUZZ_CHECK(list);
  const int n = NLIBCFileEnumSection(path.c_str(), list.handle());
  const auto want = ReferenceSections(text);
  if (!want) {
    FUZZ_CHECK(n == -1);
    return;
  }
  FUZZ_CHECK(n == static_cast<int>(want->size()) && list->count == n);
  for (int i = 0; i < n; ++i) FUZZ_CHECK((*want)[static_cast<size_t>(i)] == NLIBCSzListGet(list.get(), i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = oxn::fuzz::AsText(data, size);
  const size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string key(input.substr(0, nl < 32 ? nl : 32));
  key = key.substr(0, key.find('\0'));
  const std::string_view text = input.substr(nl + 1);
  const std::string path = std::string(kScratch) + "/kv";
  oxn::fuzz::WriteFile(path, text);

  CheckRead(path, text, key);
  CheckSections(path, text);
  CheckLineMatch(text, key);

  if (RoundTripKey(text, key)) {
    // The value: the key's text reversed, so that it differs from what the file holds.
    const std::string value(key.rbegin(), key.rend());
    const std::string other = key == "other" ? "other2" : "other";
    const std::optional<std::string> other_before = ReferenceValue(text, other, false);
    FUZZ_CHECK(NLIBCFileSetKeyValue(path.c_str(), key.c_str(), value.c_str(), "%s=\"%s\"\n") == 1);
    char buf[64] = {};
    FUZZ_CHECK(NLIBCFileGetKeyValue(path.c_str(), key.c_str(), buf, sizeof buf, 0) == static_cast<int>(value.size()) + 1);
    FUZZ_CHECK(value == buf);
    // Every value shows once after the rewrite: reading the last line gives the same.
    FUZZ_CHECK(NLIBCFileGetKeyValue(path.c_str(), key.c_str(), buf, sizeof buf, NLIBC_KV_LAST_MATCH) ==
               static_cast<int>(value.size()) + 1);
    FUZZ_CHECK(value == buf);
    std::vector<char> obuf(text.size() + 2, '\0');
    const int got = NLIBCFileGetKeyValue(path.c_str(), other.c_str(), obuf.data(), static_cast<int>(obuf.size()), 0);
    if (other_before) {
      FUZZ_CHECK(got == static_cast<int>(other_before->size()) + 1 && *other_before == obuf.data());
    } else {
      FUZZ_CHECK(got == 0);
    }
  }
  return 0;
}
