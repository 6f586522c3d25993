// The item operations: reading a string array of the merged configuration into a string list,
// and replacing it in the layer file the item belongs to. The item table says where each array
// lives and which layer a change goes to.
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lib/core/error/error.h"
#include "lib/core/strings/szlist.h"
#include "lib/storage/service/service.h"
#include "lib/storage/service/service_internal.h"

namespace {

using oxn::JsonOwner;
using oxn::service::Member;

struct ItemRow {
  int item;
  const char* member;
  const char* inside;  // null: the top level
  int layer;           // the layer a change is written to
};

constexpr ItemRow kItems[] = {
    {CFGINFO_VOLUME, "volume", "required_resource", SERVICE_CFG_LAYER_OVERRIDE},
    {CFGINFO_SHARE, "share", "required_resource", SERVICE_CFG_LAYER_OVERRIDE},
    {CFGINFO_CUSTOM, "custom", nullptr, SERVICE_CFG_LAYER_RUNTIME},
    {CFGINFO_UPSTART, "upstart", "init_job_map", SERVICE_CFG_LAYER_OVERRIDE},
    {CFGINFO_SYSV, "sysv", "init_job_map", SERVICE_CFG_LAYER_OVERRIDE},
    {CFGINFO_REQUIRED_SERVICE, "required_nimbservice", nullptr, SERVICE_CFG_LAYER_OVERRIDE},
    {CFGINFO_CONFLICT_SERVICE, "conflict_nimbservice", nullptr, SERVICE_CFG_LAYER_OVERRIDE},
    {CFGINFO_FIREWALL_SECTION, "firewall_section_map", nullptr, SERVICE_CFG_LAYER_OVERRIDE},
    {CFGINFO_REQUEST_SERVICE, "request_service", nullptr, SERVICE_CFG_LAYER_OVERRIDE},
};

// The row of an item (exact value, never a mask), or null.
const ItemRow* FindItem(int item) {
  for (const ItemRow& row : kItems) {
    if (row.item == item) return &row;
  }
  return nullptr;
}

}  // namespace

int NIMBServiceCfgListGetFromArray(json_object* object, const char* member, NLIBCSzList** list) {
  if (object == nullptr || member == nullptr || list == nullptr || *list == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  json_object* array = nullptr;
  if (!Member(object, member, &array) || !json_object_is_type(array, json_type_array)) return 0;
  // The entries the list holds, as the byte-wise search of NLIBCSzListFind sees them (holes are
  // no entries), and every text added here: one lookup per element keeps a long array linear.
  // A list kept sorted ignoring case has no byte-wise search: every string is added, as before.
  const bool byteSearch = ((*list)->sortMode & NLIBC_SZLIST_SORT_CASE) == 0 ||
                          ((*list)->sortMode & NLIBC_SZLIST_SORT_BYTE) != 0;
  // The list's own items are copied (the list moves when it grows); the array's texts stay
  // where they are while the object lives.
  const size_t n = json_object_array_length(array);
  std::vector<std::string> listed;
  std::unordered_set<std::string_view> held;
  if (byteSearch) {
    listed.reserve(static_cast<size_t>((*list)->count));
    for (int i = 0; i < (*list)->count; ++i) {
      const char* item = NLIBCSzListGet(*list, i);
      if (item != nullptr && item != (*list)->emptyStr) listed.emplace_back(item);
    }
    held.reserve(listed.size() + n);
    held.insert(listed.begin(), listed.end());
  }
  for (size_t i = 0; i < n; ++i) {
    json_object* element = json_object_array_get_idx(array, i);
    if (!json_object_is_type(element, json_type_string)) continue;
    const char* text = json_object_get_string(element);
    if (byteSearch && !held.emplace(text).second) continue;
    if (NLIBCSzListAppend(list, text) < 0) return -1;
  }
  return (*list)->count;
}

int NIMBServiceCfgConfigInfoGet(const char* service, int item, NLIBCSzList** list) {
  const ItemRow* row = FindItem(item);
  if (service == nullptr || list == nullptr || *list == nullptr || row == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  const JsonOwner root(NIMBServiceCfgRootObjectGet(service));
  if (!root) return -1;
  if (!json_object_is_type(root.get(), json_type_object)) {
    NLIBC_ERR_SET(NIMB_SERVICE_ERR_JSON);
    return -1;
  }
  json_object* container = root.get();
  if (row->inside != nullptr && !Member(root.get(), row->inside, &container)) return 0;
  if (!json_object_is_type(container, json_type_object)) {
    NLIBC_ERR_SET(NIMB_SERVICE_ERR_JSON);
    return -1;
  }
  return NIMBServiceCfgListGetFromArray(container, row->member, list) < 0 ? -1 : 0;
}

int NIMBServiceCfgConfigInfoSet(const char* service, int item, const NLIBCSzList* list) {
  const ItemRow* row = FindItem(item);
  if (service == nullptr || row == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  const JsonOwner layer(NIMBServiceCfgLayerObjectGet(service, row->layer));
  if (!layer) {
    OXN_LOG("Failed to get json object for set service config info");
    return -1;
  }
  if (!json_object_is_type(layer.get(), json_type_object)) {
    NLIBC_ERR_SET(NIMB_SERVICE_ERR_JSON);
    return -1;
  }
  json_object* container = layer.get();
  if (row->inside != nullptr) {
    if (!Member(layer.get(), row->inside, &container) || !json_object_is_type(container, json_type_object)) {
      json_object_object_del(layer.get(), row->inside);
      JsonOwner fresh(json_object_new_object());
      if (!fresh) {
        NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
        return -1;
      }
      container = fresh.get();
      if (json_object_object_add(layer.get(), row->inside, fresh.release()) != 0) {
        json_object_put(container);
        NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
        return -1;
      }
    }
  }
  json_object_object_del(container, row->member);
  if (list != nullptr && list->count > 0) {
    JsonOwner array(json_object_new_array());
    if (!array) {
      NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
      return -1;
    }
    for (int i = 0; i < list->count; ++i) {
      json_object* text = json_object_new_string(NLIBCSzListGet(list, i));
      if (text == nullptr || json_object_array_add(array.get(), text) != 0) {
        json_object_put(text);
        NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
        return -1;
      }
    }
    json_object* raw = array.release();
    if (json_object_object_add(container, row->member, raw) != 0) {
      json_object_put(raw);
      NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
      return -1;
    }
  }
  return NIMBServiceCfgRootObjectSet(service, layer.get(), row->layer) == 0 ? 0 : -1;
}
