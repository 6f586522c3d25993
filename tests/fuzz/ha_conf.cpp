// The high-availability configuration items (NLIBCFileGetKeys with the separator "=", as HAConfGet
// reads "/usr/nimb/etc/packages/TwinGuard/ha.conf" and its cache "/tmp/.ha.conf"). The input is
// the file. Properties:
// - with the item keys wanted, each key comes from its first line; with none wanted, every key
//   comes from its last line; both agree with a reference of the line rules (comments, the first
//   non-empty separator-delimited token as key, the rest of the line as value, both trimmed,
//   lines without a value or with an empty key skipped) for several separator sets;
// - HAConfGet answers an item found in the cache (the input, as the private /tmp's cache file)
//   with its value cut to the caller's buffer, always NUL-terminated.
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/strings/szlist.h"
#include "lib/ha/ha.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const char* const kItemKeys[] = {"host0", "host1", "corosync_key", "ha_sn"};

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string Trim(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

// Key and value of each line that carries both, in file order.
std::vector<std::pair<std::string, std::string>> Pairs(std::string_view text, std::string_view seps) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    line = line.substr(0, line.find('\0'));
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    const size_t begin = line.find_first_not_of(seps);
    if (begin == std::string_view::npos) continue;
    const size_t end = line.find_first_of(seps, begin);
    if (end == std::string_view::npos || end + 1 == line.size()) continue;  // no value
    const std::string key = Trim(line.substr(begin, end - begin));
    if (key.empty()) continue;
    pairs.emplace_back(key, Trim(line.substr(end + 1)));
  }
  return pairs;
}

void CheckKeys(const std::string& path, std::string_view text, const char* seps, bool wanted) {
  oxn::SzListOwner list(NLIBCSzListAlloc(0));
  oxn::SzHashOwner hash(NLIBCSzHashAlloc(0));
  FUZZ_CHECK(list && hash);
  if (wanted) {
    for (const char* key : kItemKeys) FUZZ_CHECK(NLIBCSzListAppend(list.handle(), key) >= 0);
  }
  const int n = NLIBCFileGetKeys(path.c_str(), list.get(), hash.handle(), seps);

  std::map<std::string, std::string> want;
  for (const auto& [key, value] : Pairs(text, seps)) {
    if (!wanted) {
      want[key] = value;
      continue;
    }
    bool item = false;
    for (const char* k : kItemKeys) item = item || key == k;
    if (item && want.count(key) == 0) want[key] = value;
    if (want.size() == std::size(kItemKeys)) break;
  }
  FUZZ_CHECK(n == static_cast<int>(want.size()));
  for (const auto& [key, value] : want) {
    const char* got = NLIBCSzHashGetValue(hash.get(), key.c_str());
    FUZZ_CHECK(got != nullptr && value == got);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = oxn::fuzz::AsText(data, size);
  const std::string path = std::string(oxn::fuzz::kScratch) + "/ha.conf";
  oxn::fuzz::WriteFile(path, text);
  for (const char* seps : {"=", ":=", " \t="}) {
    CheckKeys(path, text, seps, true);
    CheckKeys(path, text, seps, false);
  }

  // The cache: an item found there is answered from it.
  oxn::fuzz::WriteFile("/tmp/.ha.conf", text);
  const std::vector<std::pair<std::string, std::string>> pairs = Pairs(text, "=");
  for (const int item : {HA_CONF_HOST0, HA_CONF_HOST1, HA_CONF_HA_SN}) {
    const char* key = item == HA_CONF_HOST0 ? "host0" : item == HA_CONF_HOST1 ? "host1" : "ha_sn";
    std::optional<std::string> cached;
    for (const auto& [k, v] : pairs) {
      if (k == key) {
        cached = v;
        break;
      }
    }
    char buf[64];
    std::memset(buf, 'x', sizeof buf);
    const int rc = HAConfGet(item, 0, buf, sizeof buf);
    if (rc == 0) FUZZ_CHECK(strnlen(buf, sizeof buf) < sizeof buf);
    if (cached && cached->size() < 1024) FUZZ_CHECK(rc == 0 && cached->substr(0, sizeof buf - 1) == buf);
  }
  return 0;
}
