// Node states: the status bits of a node from the cluster software's node status file, and
// the state code of the local, remote, "host0" or "host1" node.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "lib/ha/ha.h"
#include "lib/ha/ha_internal.h"

namespace {

// Opened afresh on every status query, so each call sees the file's current contents and nothing
// is cached between calls.
constexpr const char* kNodeStatusFile = "/tmp/ha/ha_node_status";
// Size of each host name buffer, terminator included; HAConfGet cuts a longer configured name to
// fit.
constexpr int kNameSize = 64;

// One status word and the HA_CRM_* bit it adds when it appears in a line's text after the colon.
struct StatusWord {
  const char* word;
  int bit;
};
// Words are matched as substrings, and every word found adds its bit: "ONLINE STANDBY" gives
// HA_CRM_ONLINE | HA_CRM_STANDBY.
constexpr StatusWord kStatusWords[] = {
    {"UNCLEAN", HA_CRM_UNCLEAN}, {"ONLINE", HA_CRM_ONLINE}, {"OFFLINE", HA_CRM_OFFLINE},
    {"STANDBY", HA_CRM_STANDBY}, {"ONFAIL", HA_CRM_ONFAIL}, {"PENDING", HA_CRM_PENDING},
};

// Node name -> status bits; for a name on several lines the last line counts.
std::map<std::string, int, std::less<>> ReadNodeStatus() {
  std::ifstream in(kNodeStatusFile, std::ios::binary);
  // An unopenable file yields an empty map, so every host then reads as status bits 0.
  if (!in.is_open()) {
    HA_LOG_ERR("Failed to open /tmp/ha/ha_node_status: %m");
    return {};
  }
  return oxn::ha::ParseNodeStatus(in);
}

// Checks run in priority order. ONFAIL wins. OFFLINE alone, or with UNCLEAN, is plain offline, and
// OFFLINE with any other bit is OFFLINE_OTHER, even with ONLINE. ONLINE alone is ONLINE, while
// ONLINE|STANDBY is ONLINE_OTHER. Bits with neither word give UNKNOWN.
int StateOfBits(int bits) {
  if ((bits & HA_CRM_ONFAIL) != 0) return HA_NODE_ST_FAILED;
  if ((bits & ~HA_CRM_UNCLEAN) == HA_CRM_OFFLINE) return HA_NODE_ST_OFFLINE;
  if ((bits & HA_CRM_OFFLINE) != 0) return HA_NODE_ST_OFFLINE_OTHER;
  if ((bits & HA_CRM_ONLINE) != 0) return bits == HA_CRM_ONLINE ? HA_NODE_ST_ONLINE : HA_NODE_ST_ONLINE_OTHER;
  return HA_NODE_ST_UNKNOWN;
}

}  // namespace

std::map<std::string, int, std::less<>> oxn::ha::ParseNodeStatus(std::istream& in) {
  std::map<std::string, int, std::less<>> nodes;
  for (std::string line; std::getline(in, line);) {
    const std::string_view text(line);
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    // Only text after the first colon is searched, so a status word inside a node name sets no
    // bit.
    const std::string_view words = text.substr(colon + 1);
    int bits = 0;
    for (const StatusWord& w : kStatusWords) {
      if (words.find(w.word) != std::string_view::npos) bits |= w.bit;
    }
    // Assigning instead of OR-ing lets a later line for the same name replace the earlier bits.
    nodes[std::string(text.substr(0, colon))] = bits;
  }
  return nodes;
}

int HACrmNodeStatusGet(const char* host) {
  const auto nodes = ReadNodeStatus();
  if (host == nullptr) {
    HA_LOG_ERR("%s", std::strerror(EINVAL));
    return 0;
  }
  // The std::less<> comparator lets the map be searched with a string_view without building a
  // std::string.
  const auto found = nodes.find(std::string_view(host));
  return found == nodes.end() ? 0 : found->second;
}

int HANodeStatusGet(int node) {
  if (node == 0) return HA_NODE_ST_UNKNOWN;
  // While the cluster is down, local and host0 report NOT_RUNNING and the other nodes
  // NOT_RUNNING_OTHER, without reading the status file.
  if (HAIsRunning() == 0 || HADaemonsAlive() == 0) {
    return node == HA_NODE_LOCAL || node == HA_NODE_HOST0 ? HA_NODE_ST_NOT_RUNNING : HA_NODE_ST_NOT_RUNNING_OTHER;
  }
  char self[kNameSize] = "";
  // A failed lookup leaves self empty, so the local/remote match below succeeds only against an
  // equally empty configured name.
  if (HAHostnameGet(self) < 0) {
    HA_LOG_ERR("Failed to get host name");
    self[0] = '\0';
  }
  char host0[kNameSize] = "";
  char host1[kNameSize] = "";
  // A missing entry leaves the name empty, which makes that node NOT_RUNNING_OTHER at the check
  // below.
  if (HAConfGet(HA_CONF_HOST0, 0, host0, sizeof host0) != 0) host0[0] = '\0';
  if (HAConfGet(HA_CONF_HOST1, 0, host1, sizeof host1) != 0) host1[0] = '\0';

  const char* host = nullptr;
  switch (node) {
    case HA_NODE_LOCAL:
    case HA_NODE_REMOTE:
      // Local and remote are resolved by which configured name equals this machine's name: when
      // self equals host1, LOCAL maps to host1 and REMOTE to host0.
      if (std::strcmp(host0, self) == 0) {
        host = node == HA_NODE_LOCAL ? host0 : host1;
      } else if (std::strcmp(host1, self) == 0) {
        host = node == HA_NODE_LOCAL ? host1 : host0;
      } else {
        HA_LOG_INFO("Failed to check node %d", node);
        return HA_NODE_ST_UNKNOWN;
      }
      break;
    case HA_NODE_HOST0:
      host = host0;
      break;
    case HA_NODE_HOST1:
      host = host1;
      break;
    default:
      return HA_NODE_ST_UNKNOWN;
  }
  // An empty name cannot be looked up, so it is reported as not running instead of unknown.
  if (host[0] == '\0') return HA_NODE_ST_NOT_RUNNING_OTHER;
  const int bits = HACrmNodeStatusGet(host);
  HA_LOG_INFO("node:%d. crmst:0x%x", node, static_cast<unsigned>(bits));
  return StateOfBits(bits);
}
