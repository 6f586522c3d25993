// The cluster software's node status file "/tmp/ha/ha_node_status" (a file of the private /tmp
// here) as HACrmNodeStatusGet reads it. Lines "<name>:<words>"; the status bits are those of the
// known words found after the first ':'; for a name on several lines the last line counts.
// Properties: the parsed map and the public lookup of every name in the input (and of a name
// that is not there) agree with a reference; bits stay within the known words' mask.
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "lib/ha/ha.h"
#include "lib/ha/ha_internal.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr int kKnownBits =
    HA_CRM_UNCLEAN | HA_CRM_ONLINE | HA_CRM_OFFLINE | HA_CRM_STANDBY | HA_CRM_ONFAIL | HA_CRM_PENDING;

std::map<std::string, int> Reference(std::string_view text) {
  static constexpr std::pair<std::string_view, int> kWords[] = {
      {"UNCLEAN", HA_CRM_UNCLEAN}, {"ONLINE", HA_CRM_ONLINE},  {"OFFLINE", HA_CRM_OFFLINE},
      {"STANDBY", HA_CRM_STANDBY}, {"ONFAIL", HA_CRM_ONFAIL}, {"PENDING", HA_CRM_PENDING}};
  std::map<std::string, int> nodes;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    int bits = 0;
    for (const auto& [word, bit] : kWords) {
      if (line.substr(colon + 1).find(word) != std::string_view::npos) bits |= bit;
    }
    nodes[std::string(line.substr(0, colon))] = bits;
  }
  return nodes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool made = ::mkdir("/tmp/ha", 0755) == 0;
  FUZZ_CHECK(made);
  const std::string_view text = oxn::fuzz::AsText(data, size);
  const std::map<std::string, int> want = Reference(text);

  std::istringstream in{std::string(text)};
  const auto got = oxn::ha::ParseNodeStatus(in);
  FUZZ_CHECK(got.size() == want.size());
  for (const auto& [name, bits] : want) {
    const auto it = got.find(name);
    FUZZ_CHECK(it != got.end() && it->second == bits && (bits & ~kKnownBits) == 0);
  }

  oxn::fuzz::WriteFile("/tmp/ha/ha_node_status", text);
  for (const auto& [name, bits] : want) {
    if (name.find('\0') != std::string::npos) continue;  // not a name a caller can ask for
    FUZZ_CHECK(HACrmNodeStatusGet(name.c_str()) == bits);
  }
  if (want.find("absent-node") == want.end()) FUZZ_CHECK(HACrmNodeStatusGet("absent-node") == 0);
  return 0;
}
