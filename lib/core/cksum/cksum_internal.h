// Internals shared by the checksum modules: fixed names and the field splitter of the list
// and of the checksum tool's output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace oxn::cksum {

// The checksum list inside the directory it describes.
inline constexpr char kListName[] = "checksum.nimb";
// The reference checksum output of the file being checked.
inline constexpr char kTmpPath[] = "/tmp/cksum.tmp";

[[nodiscard]] constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Takes the next field off the front of `rest`: leading blanks are skipped, and the field ends
// at a blank, a line feed, the end of the text or after max_len characters (the rest of a
// longer run is the next field). Returns an empty view when no field is left.
[[nodiscard]] constexpr std::string_view NextField(std::string_view& rest, std::size_t max_len) {
  std::size_t start = 0;
  while (start < rest.size() && IsBlank(rest[start])) ++start;
  std::size_t end = start;
  while (end < rest.size() && end - start < max_len && !IsBlank(rest[end]) && rest[end] != '\n') {
    ++end;
  }
  const std::string_view field = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return field;
}

// Longest name, and longest other field, of an entry line.
inline constexpr std::size_t kNameMax = 255;
inline constexpr std::size_t kFieldMax = 15;

// A non-empty run of decimal digits that fits an int64_t.
[[nodiscard]] constexpr bool ParseCount(std::string_view text, std::int64_t* out) {
  if (text.empty()) return false;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) {
      return false;
    }
  }
  *out = value;
  return true;
}

// The five fields of an entry line, as views into the line.
struct EntryFields {
  std::string_view crc, size, name, key, sum;
};

// Splits an entry line into its five fields; false when one is missing.
[[nodiscard]] constexpr bool SplitEntry(std::string_view line, EntryFields* out) {
  std::string_view rest = line;
  out->crc = NextField(rest, kFieldMax);
  out->size = NextField(rest, kFieldMax);
  out->name = NextField(rest, kNameMax);
  out->key = NextField(rest, kFieldMax);
  out->sum = NextField(rest, kFieldMax);
  return !out->crc.empty() && !out->size.empty() && !out->name.empty() && !out->key.empty() &&
         !out->sum.empty();
}

// The totals of a trailer line ("#", blanks, "Nimbcksum", sizes, keys, sums); false when the line
// is not a well-formed trailer.
[[nodiscard]] constexpr bool ParseTrailer(std::string_view line, std::int64_t totals[3]) {
  if (line.empty() || line.front() != '#') return false;
  constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();
  std::string_view rest = line.substr(1);
  if (NextField(rest, kUnlimited) != "Nimbcksum") return false;
  for (int i = 0; i < 3; ++i) {
    if (!ParseCount(NextField(rest, kUnlimited), &totals[i])) return false;
  }
  return true;
}

}  // namespace oxn::cksum
