// Internals shared by the checksum modules: fixed names and the field splitter of the list
// and of the checksum tool's output.
#pragma once

#include <cstddef>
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

}  // namespace oxn::cksum
