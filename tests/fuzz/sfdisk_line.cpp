// The partition line of "sfdisk -l -uS -N<n>" (UPDTPartitionLineParse). The input's first line,
// as NLIBCProcFgets would hand it over (at most 255 bytes, line feed kept), is parsed.
// Properties: the sector count, start and type agree with a reference that splits at runs of
// blanks and tabs and converts with std::from_chars (start, end and count decimal, type
// hexadecimal, the type followed by a blank or tab, the count within int64_t); on failure the
// result is -1 and the out-parameters are untouched.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "updater/precheck/precheck.h"

namespace {

bool Number(std::string_view text, int base, uint64_t* value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

int64_t Reference(std::string_view line, uint64_t* start, uint64_t* type) {
  line = line.substr(0, line.find('\0'));
  std::vector<std::string_view> fields;
  size_t pos = 0;
  bool followed = false;
  while (fields.size() < 5) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    const size_t end = line.find_first_of(" \t", pos);
    const size_t stop = end == std::string_view::npos ? line.size() : end;
    if (stop == pos) break;
    fields.push_back(line.substr(pos, stop - pos));
    followed = end != std::string_view::npos;
    pos = stop;
  }
  uint64_t first = 0, last = 0, count = 0, id = 0;
  if (fields.size() < 5 || !followed || !Number(fields[1], 10, &first) || !Number(fields[2], 10, &last) ||
      !Number(fields[3], 10, &count) || !Number(fields[4], 16, &id) || count > static_cast<uint64_t>(INT64_MAX)) {
    return -1;
  }
  *start = first;
  *type = id;
  return static_cast<int64_t>(count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line = oxn::fuzz::AsText(data, size);
  const size_t nl = line.find('\n');
  if (nl != std::string_view::npos) line = line.substr(0, nl + 1);
  line = line.substr(0, 255);
  const std::string text(line);  // the fgets buffer: a C string

  uint64_t start = 0xA5A5, type = 0x5A5A;
  const int64_t got = UPDTPartitionLineParse(text.c_str(), &start, &type);
  uint64_t want_start = 0xA5A5, want_type = 0x5A5A;
  const int64_t want = Reference(text, &want_start, &want_type);
  FUZZ_CHECK(got == want && start == want_start && type == want_type);
  FUZZ_CHECK(got >= -1);
  return 0;
}
