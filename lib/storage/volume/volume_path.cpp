// Volume paths: classification by volume prefix (NIMBVolumePathParse) and reduction of any path
// below a volume to the volume's root (NIMBVolumePathParseRoot).
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/core/error/error.h"
#include "lib/storage/volume/volume.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A left-to-right match in the manner of sscanf: literal texts, and numbers read as "%d" reads
// them (blanks skipped, an optional sign, at least one digit). A number beyond the range of int
// does not match: it could not name a volume.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : rest_(text) {}

  bool Literal(std::string_view text) {
    if (!rest_.starts_with(text)) return false;
    rest_.remove_prefix(text.size());
    return true;
  }

  bool Number(int* value) {
    std::string_view s = rest_;
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      negative = s.front() == '-';
      s.remove_prefix(1);
    }
    if (s.empty() || !IsDigit(s.front())) return false;
    long long v = 0;
    bool overflow = false;
    while (!s.empty() && IsDigit(s.front())) {
      if (!overflow) {
        v = v * 10 + (s.front() - '0');
        overflow = v > static_cast<long long>(INT_MAX) + 1;
      }
      s.remove_prefix(1);
    }
    if (negative) v = -v;
    if (overflow || v > INT_MAX) return false;
    *value = static_cast<int>(v);
    rest_ = s;
    return true;
  }

  // The text up to the next '/' or the end (at least one character).
  bool Segment(std::string_view* segment) {
    const size_t n = std::min(rest_.find('/'), rest_.size());
    if (n == 0) return false;
    *segment = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view rest_;
};

// The number at the start of text as atoi reads it, held within the range of int.
int LeadingNumber(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  long long v = 0;
  while (!text.empty() && IsDigit(text.front())) {
    if (v <= INT_MAX) v = v * 10 + (text.front() - '0');
    text.remove_prefix(1);
  }
  if (negative) v = -v;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// After "/volume" or "/volumeX": decimal digits (possibly none), then nothing or "/" and more.
bool NumberedRest(std::string_view rest) {
  while (!rest.empty() && IsDigit(rest.front())) rest.remove_prefix(1);
  return rest.empty() || rest.front() == '/';
}

// Stores the root formed by the pattern that matched. A root that does not fit the 128-byte
// buffer is refused, never cut.
int StoreRoot(const char* path, const std::string& root, int location, VOL_ROOT_INFO* out) {
  if (root.size() >= sizeof(out->szPath)) {
    OXN_LOG("volume root of [%s] does not fit %zu bytes", path, sizeof(out->szPath));
    return -1;
  }
  std::memcpy(out->szPath, root.c_str(), root.size() + 1);
  out->location = location;
  return 0;
}

std::string Num(int n) { return std::to_string(n); }

}  // namespace

int NIMBVolumePathParse(const char* path, VOL_PATH_INFO* out) {
  if (path == nullptr || out == nullptr) {
    OXN_LOG("Bad parameters");
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  struct Prefix {
    std::string_view text;
    int location;
    bool numbered;  // the rest must be a volume number, optionally followed by "/..."
  };
  static constexpr Prefix kPrefixes[] = {
      {"/volumeX", VOL_LOC_EUNIT, true},          {"/volumeUSB", VOL_LOC_USB, false},
      {"/volumeSATA", VOL_LOC_ESATA, false},      {"/volumeGluster", VOL_LOC_GLUSTER, false},
      {"/volume", VOL_LOC_INTERNAL, true},
  };
  const std::string_view p(path);
  for (const Prefix& prefix : kPrefixes) {
    if (!p.starts_with(prefix.text)) continue;
    const std::string_view rest = p.substr(prefix.text.size());
    if (prefix.numbered && !NumberedRest(rest)) break;
    out->volNum = LeadingNumber(rest);
    out->location = prefix.location;
    return 1;
  }
  OXN_LOGP(LOG_DEBUG, "NOT supported volume path: %s", path);
  return 0;
}

int NIMBVolumePathParseRoot(const char* path, VOL_ROOT_INFO* out) {
  if (path == nullptr || out == nullptr) {
    OXN_LOG("Bad parameters");
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  int n = 0, a = 0, b = 0;
  std::string_view segment;
  {  // "/volume" N ".snap_" M
    Scanner s(path);
    int m = 0;
    if (s.Literal("/volume") && s.Number(&n) && s.Literal(".snap_") && s.Number(&m)) {
      return StoreRoot(path, "/volume" + Num(n) + ".snap_" + Num(m), VOL_LOC_INTERNAL, out);
    }
  }
  {
    Scanner s(path);
    if (s.Literal("/volume") && s.Number(&n)) return StoreRoot(path, "/volume" + Num(n), VOL_LOC_INTERNAL, out);
  }
  {
    Scanner s(path);
    if (s.Literal("/volumeGluster") && s.Number(&n)) {
      return StoreRoot(path, "/volumeGluster" + Num(n), VOL_LOC_GLUSTER, out);
    }
  }
  {
    Scanner s(path);
    if (s.Literal("/volumeX") && s.Number(&n)) return StoreRoot(path, "/volumeX" + Num(n), VOL_LOC_EUNIT, out);
  }
  {  // "/volumeUSB" N "/usbshare" A "-" B
    Scanner s(path);
    if (s.Literal("/volumeUSB") && s.Number(&n) && s.Literal("/usbshare") && s.Number(&a) && s.Literal("-") &&
        s.Number(&b)) {
      return StoreRoot(path, "/volumeUSB" + Num(n) + "/usbshare" + Num(a) + "-" + Num(b), VOL_LOC_USB, out);
    }
  }
  {  // "/volumeUSB" N "/" S, S beginning with "usbshare"
    Scanner s(path);
    if (s.Literal("/volumeUSB") && s.Number(&n) && s.Literal("/") && s.Segment(&segment) &&
        segment.starts_with("usbshare")) {
      return StoreRoot(path, "/volumeUSB" + Num(n) + "/" + std::string(segment), VOL_LOC_USB, out);
    }
  }
  {  // "/volumeSATA" N "/satashare" A "-" B
    Scanner s(path);
    if (s.Literal("/volumeSATA") && s.Number(&n) && s.Literal("/satashare") && s.Number(&a) && s.Literal("-") &&
        s.Number(&b)) {
      return StoreRoot(path, "/volumeSATA" + Num(n) + "/satashare" + Num(a) + "-" + Num(b), VOL_LOC_ESATA, out);
    }
  }
  {  // "/volumeSATA" N "/" S, S exactly "satashare"
    Scanner s(path);
    if (s.Literal("/volumeSATA") && s.Number(&n) && s.Literal("/") && s.Segment(&segment) &&
        segment == "satashare") {
      return StoreRoot(path, "/volumeSATA" + Num(n) + "/satashare", VOL_LOC_ESATA, out);
    }
  }
  {  // "/volumeSATA/satashare" A "-" B
    Scanner s(path);
    if (s.Literal("/volumeSATA/satashare") && s.Number(&a) && s.Literal("-") && s.Number(&b)) {
      return StoreRoot(path, "/volumeSATA/satashare" + Num(a) + "-" + Num(b), VOL_LOC_ESATA, out);
    }
  }
  {
    Scanner s(path);
    if (s.Literal("/volumeSATA/satashare")) return StoreRoot(path, "/volumeSATA/satashare", VOL_LOC_ESATA, out);
  }
  return -1;
}
