// The volume table "/run/nimbstorage/volumetab" and the volume paths in it. The input is the
// table. Properties:
// - the rows kept (no filter, the location-mask filter, a filter that stops at the first row)
//   agree with a reference of the line format: six fields, the word tables, rows with an
//   unknown location word skipped, last kept line first;
// - the line pieces of the table give its text back;
// - path classification of every mount point and of every input line agrees with a reference of
//   the prefix rules;
// - reducing a path to its volume root gives a root that fits its buffer, starts with the
//   prefix of its class, and reduces to itself.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/keyvalue/keyvalue.h"
#include "lib/storage/volume/volume.h"
#include "lib/storage/volume/volume_internal.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct Row {
  std::string dev, mount;
  int status, task, container, location;
  bool long_field;  // a device path or mount point of 128 characters or more
};

std::vector<std::string> Tokens(std::string_view line) {
  std::vector<std::string> tokens;
  std::string current;
  for (const char c : line) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!current.empty()) tokens.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) tokens.push_back(current);
  return tokens;
}

int Location(const std::string& w) {
  if (w == "loc-internal") return VOL_LOC_INTERNAL;
  if (w == "loc-eunit") return VOL_LOC_EUNIT;
  if (w == "loc-usb") return VOL_LOC_USB;
  if (w == "loc-esata") return VOL_LOC_ESATA;
  return 0;
}

int Container(const std::string& w) {
  if (w == "cnr-cross") return VOL_CNR_CROSS;
  if (w == "cnr-internal") return VOL_CNR_INTERNAL;
  if (w == "cnr-eunit") return VOL_CNR_EUNIT;
  return VOL_CNR_OTHER;
}

// The rows of the lines in file order (before any filter).
std::vector<Row> ReferenceRows(const NLIBCSzList* lines) {
  std::vector<Row> rows;
  for (int i = 0; i < lines->count; ++i) {
    const std::vector<std::string> f = Tokens(NLIBCSzListGet(lines, i));
    if (f.size() != 6 || Location(f[4]) == 0) continue;
    rows.push_back({f[0], f[1], f[2] == "crashed" ? VOL_STATUS_CRASHED : VOL_STATUS_NORMAL,
                    f[3] == "building" ? VOL_TASK_BUILDING : VOL_TASK_NONE, Container(f[5]), Location(f[4]),
                    f[0].size() >= 128 || f[1].size() >= 128});
  }
  return rows;
}

bool Same(const VOL_TAB_ROW* got, const Row& want) {
  // A field too long for its buffer is either cut to 127 characters or the row left out; the
  // caller accepts both.
  return want.dev.substr(0, 127) == got->szDevPath && want.mount.substr(0, 127) == got->szMountPoint &&
         got->status == want.status && got->task == want.task && got->containerType == want.container &&
         got->location == want.location;
}

// Walks the parsed list (last kept first) against the reference rows in file order.
void CheckList(const VOL_TAB_ROW* got, const std::vector<Row>& kept) {
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (got != nullptr && Same(got, *it)) {
      got = got->pNext;
      continue;
    }
    FUZZ_CHECK(it->long_field);
  }
  FUZZ_CHECK(got == nullptr);
}

int StopAtFirst(const VOL_TAB_ROW* /*row*/, void* /*data*/) { return VOL_TAB_FILTER_KEEP_STOP; }

// Classification as the prefix rules define it.
std::optional<VOL_PATH_INFO> ReferenceClass(std::string_view p) {
  struct Prefix {
    std::string_view text;
    int location;
    bool numbered;
  };
  static constexpr Prefix kPrefixes[] = {{"/volumeX", VOL_LOC_EUNIT, true},
                                         {"/volumeUSB", VOL_LOC_USB, false},
                                         {"/volumeSATA", VOL_LOC_ESATA, false},
                                         {"/volumeGluster", VOL_LOC_GLUSTER, false},
                                         {"/volume", VOL_LOC_INTERNAL, true}};
  for (const Prefix& prefix : kPrefixes) {
    if (p.substr(0, prefix.text.size()) != prefix.text) continue;
    const std::string rest(p.substr(prefix.text.size()));
    if (prefix.numbered) {
      const size_t digits = rest.find_first_not_of("0123456789");
      if (digits != std::string::npos && rest[digits] != '/') return std::nullopt;
    }
    // atoi's reading, held within int.
    size_t i = rest.find_first_not_of(" \t\n\v\f\r");
    if (i == std::string::npos) i = rest.size();
    bool negative = false;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) negative = rest[i++] == '-';
    long long v = 0;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      v = v * 10 + (rest[i] - '0');
      if (v > 1LL << 32) v = 1LL << 32;
    }
    if (negative) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    return VOL_PATH_INFO{static_cast<int>(v), prefix.location};
  }
  return std::nullopt;
}

void CheckPath(const std::string& path) {
  VOL_PATH_INFO got{-7, -7};
  const int rc = NIMBVolumePathParse(path.c_str(), &got);
  const auto want = ReferenceClass(path);
  if (!want) {
    FUZZ_CHECK(rc == 0 && got.volNum == -7 && got.location == -7);
  } else {
    FUZZ_CHECK(rc == 1 && got.volNum == want->volNum && got.location == want->location);
  }

  VOL_ROOT_INFO root{};
  if (NIMBVolumePathParseRoot(path.c_str(), &root) != 0) return;
  const std::string_view r(root.szPath, strnlen(root.szPath, sizeof root.szPath));
  FUZZ_CHECK(r.size() < sizeof root.szPath);
  switch (root.location) {
    case VOL_LOC_INTERNAL: FUZZ_CHECK(r.starts_with("/volume")); break;
    case VOL_LOC_EUNIT: FUZZ_CHECK(r.starts_with("/volumeX")); break;
    case VOL_LOC_USB: FUZZ_CHECK(r.starts_with("/volumeUSB")); break;
    case VOL_LOC_ESATA: FUZZ_CHECK(r.starts_with("/volumeSATA")); break;
    case VOL_LOC_GLUSTER: FUZZ_CHECK(r.starts_with("/volumeGluster")); break;
    default: FUZZ_CHECK(false);
  }
  VOL_ROOT_INFO again{};
  FUZZ_CHECK(NIMBVolumePathParseRoot(root.szPath, &again) == 0);
  FUZZ_CHECK(std::strcmp(again.szPath, root.szPath) == 0 && again.location == root.location);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = oxn::fuzz::AsText(data, size);
  const std::string path = std::string(oxn::fuzz::kScratch) + "/volumetab";
  oxn::fuzz::WriteFile(path, text);
  oxn::SzListOwner lines(NLIBCSzListAlloc(512));
  FUZZ_CHECK(lines && NLIBCFileReadLines(path.c_str(), lines.handle()) == 0);
  // The pieces of at most 1023 bytes, each ending at a line feed or at that size, give the text
  // back (a text without NUL bytes, which end a piece's string).
  if (text.find('\0') == std::string_view::npos) {
    std::string joined;
    for (int i = 0; i < lines->count; ++i) {
      const std::string_view piece = NLIBCSzListGet(lines.get(), i);
      FUZZ_CHECK(!piece.empty() && piece.size() <= 1023);
      FUZZ_CHECK(piece.back() == '\n' || piece.size() == 1023 || i + 1 == lines->count);
      joined += piece;
    }
    FUZZ_CHECK(joined == text);
  }
  const std::vector<Row> rows = ReferenceRows(lines.get());

  {
    VOL_TAB_ROW* got = nullptr;
    FUZZ_CHECK(oxn::volume::VolumeTableParse(lines.get(), &got, nullptr) == 0);
    const oxn::volume::RowListOwner owner(got);
    CheckList(got, rows);
    for (const VOL_TAB_ROW* r = got; r != nullptr; r = r->pNext) CheckPath(r->szMountPoint);
  }
  for (int mask : {VOL_LOC_MASK_LOCAL, VOL_LOC_MASK_EXTERNAL, 0}) {
    VOL_TAB_ROW* got = nullptr;
    const VOL_TAB_FILTER filter{NIMBVolTabLocationFilter, &mask};
    FUZZ_CHECK(oxn::volume::VolumeTableParse(lines.get(), &got, &filter) == 0);
    const oxn::volume::RowListOwner owner(got);
    std::vector<Row> kept;
    for (const Row& r : rows) {
      if ((r.location & mask) != 0) kept.push_back(r);
    }
    CheckList(got, kept);
  }
  {
    VOL_TAB_ROW* got = nullptr;
    const VOL_TAB_FILTER filter{StopAtFirst, nullptr};
    FUZZ_CHECK(oxn::volume::VolumeTableParse(lines.get(), &got, &filter) == 0);
    const oxn::volume::RowListOwner owner(got);
    // The first row that is taken, and nothing after it.
    size_t first = 0;
    while (first < rows.size() && rows[first].long_field && (got == nullptr || !Same(got, rows[first]))) ++first;
    if (first == rows.size()) {
      FUZZ_CHECK(got == nullptr);
    } else {
      FUZZ_CHECK(got != nullptr && Same(got, rows[first]) && got->pNext == nullptr);
    }
  }
  for (int i = 0; i < lines->count; ++i) {
    std::string line = NLIBCSzListGet(lines.get(), i);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    CheckPath(line);
  }
  return 0;
}
