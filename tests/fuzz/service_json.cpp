// The service configuration's JSON layers. The input is a layer file. Properties:
// - a base file's validation agrees with a reference of the schema table (rows in order, the
//   container rule, required and optional members, types, non-empty arrays);
// - reading it as the runtime layer ("/run/nimbservice/service/<service>.cfg" in a private
//   /run) gives the parsed object, an empty object for text that is not JSON (the file kept),
//   and nothing for JSON that is not an object (the file removed);
// - the string items of an array member come out in order of first occurrence, without the
//   strings already in the list and without repeats, non-strings skipped;
// - merging the object into another replaces exactly the top-level members it has.
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/core/strings/szlist.h"
#include "lib/storage/service/service.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Value of key only when obj is a non-null object that has it; any other case gives nullptr, which
// CheckItems takes as nothing to check when required_resource is absent or not an object.
json_object* Get(json_object* obj, const char* key) {
  json_object* v = nullptr;
  if (obj == nullptr || !json_object_is_type(obj, json_type_object)) return nullptr;
  return json_object_object_get_ex(obj, key, &v) ? v : nullptr;
}

// Presence only: the null value slot asks json-c whether the key exists without fetching its
// value, and a null or non-object obj never counts as a container.
bool Has(json_object* obj, const char* key) {
  return obj != nullptr && json_object_is_type(obj, json_type_object) && json_object_object_get_ex(obj, key, nullptr);
}

// Walks the schema rows in order and returns false at the first breach; a row whose container is
// missing is skipped unless required, so an absent required_resource passes while an absent
// init_job_map fails.
bool ReferenceValid(json_object* root) {
  struct Row {
    const char* member;
    // nullptr places the member in the root object; otherwise this names the root member that must
    // hold it.
    const char* inside;
    json_type type;
    bool required;
  };
  static const Row kRows[] = {
      {"service_name", nullptr, json_type_string, false},
      {"user_controllable", nullptr, json_type_string, false},
      {"support_one_click_enable", nullptr, json_type_string, false},
      {"auto_start", nullptr, json_type_string, true},
      {"volume", "required_resource", json_type_array, false},
      {"share", "required_resource", json_type_array, false},
      {"custom", "required_resource", json_type_array, false},
      {"init_job_map", nullptr, json_type_object, true},
      {"upstart", "init_job_map", json_type_array, true},
      {"sysv", "init_job_map", json_type_array, false},
      {"required_nimbservice", nullptr, json_type_array, false},
      {"conflict_nimbservice", nullptr, json_type_array, false},
      {"firewall_section_map", nullptr, json_type_array, false},
      {"status_hook", nullptr, json_type_string, false},
      {"start_hook", nullptr, json_type_string, false},
      {"stop_hook", nullptr, json_type_string, false},
      {"restart_hook", nullptr, json_type_string, false},
      {"reload_hook", nullptr, json_type_string, false},
      {"display_name", nullptr, json_type_string, false},
      {"skip_bootup_check", nullptr, json_type_string, false},
      {"request_service", nullptr, json_type_array, false},
      {"set_start_on_bootup", nullptr, json_type_string, false},
      {"set_stop_on_bootup", nullptr, json_type_string, false},
  };
  for (const Row& row : kRows) {
    json_object* container = root;
    if (row.inside != nullptr) {
      if (!Has(root, row.inside)) {
        if (row.required) return false;
        continue;
      }
      json_object_object_get_ex(root, row.inside, &container);
    }
    // Checked for root rows too, so a root that is an array or a string fails on the first row,
    // and a required_resource holding a string fails at the volume row.
    if (json_object_get_type(container) != json_type_object) return false;
    if (!Has(container, row.member)) {
      if (row.required) return false;
      continue;
    }
    json_object* value = nullptr;
    json_object_object_get_ex(container, row.member, &value);
    if (json_object_get_type(value) != row.type) return false;
    // Type alone is not enough for arrays: "volume": [] fails even though it is an array.
    if (row.type == json_type_array && json_object_array_length(value) == 0) return false;
  }
  return true;
}

// The list starts with two seed strings; the call must return 0 and keep the seeds when member is
// missing or not an array, and otherwise return the list's whole count, seeds included.
void CheckItems(json_object* root, const char* member) {
  if (root == nullptr) return;
  oxn::SzListOwner list(NLIBCSzListAlloc(0));
  FUZZ_CHECK(list);
  // Serves as both the expected final list and the set of strings already seen; for
  // ["a","b",3,"b"] it ends as oxn-upgrade, a, b, so n must be 3.
  std::vector<std::string> want = {"oxn-upgrade", "a"};
  for (const std::string& s : want) FUZZ_CHECK(NLIBCSzListAppend(list.handle(), s.c_str()) >= 0);
  const int n = NIMBServiceCfgListGetFromArray(root, member, list.handle());
  json_object* array = nullptr;
  if (!Has(root, member) || !json_object_object_get_ex(root, member, &array) ||
      json_object_get_type(array) != json_type_array) {
    FUZZ_CHECK(n == 0 && list->count == 2);
    return;
  }
  for (size_t i = 0; i < json_object_array_length(array); ++i) {
    json_object* e = json_object_array_get_idx(array, i);
    if (json_object_get_type(e) != json_type_string) continue;
    const std::string s = json_object_get_string(e);
    bool present = false;
    for (const std::string& w : want) present = present || w == s;
    if (!present) want.push_back(s);
  }
  FUZZ_CHECK(n == static_cast<int>(want.size()) && list->count == n);
  for (int i = 0; i < n; ++i) FUZZ_CHECK(want[static_cast<size_t>(i)] == NLIBCSzListGet(list.get(), i));
}

// The target has three fixed members; keys the source lacks must survive, and each source member
// must end up in the target as the very same object, not merely an equal one.
void CheckMerge(json_object* source) {
  const oxn::JsonOwner target(json_tokener_parse(R"({"auto_start":"yes","custom":["x"],"keep":1})"));
  FUZZ_CHECK(target);
  NIMBServiceCfgObjectMerge(source, target.get());
  const bool is_object = json_object_get_type(source) == json_type_object;
  for (const char* key : {"auto_start", "custom", "keep"}) {
    if (is_object && Has(source, key)) continue;
    FUZZ_CHECK(Has(target.get(), key));
  }
  // A non-object source has nothing to merge, so the target must keep exactly its three members.
  if (!is_object) {
    FUZZ_CHECK(json_object_object_length(target.get()) == 3);
    return;
  }
  json_object_object_foreach(source, key, value) {
    json_object* got = nullptr;
    FUZZ_CHECK(json_object_object_get_ex(target.get(), key, &got) && got == value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static so both directories are made once per process; a later mkdir would fail on the existing
  // directory and trip the check.
  static const bool made = ::mkdir("/run/nimbservice", 0755) == 0 && ::mkdir("/run/nimbservice/service", 0755) == 0;
  FUZZ_CHECK(made);
  const std::string_view text = oxn::fuzz::AsText(data, size);
  const std::string path = std::string(oxn::fuzz::kScratch) + "/base.cfg";
  oxn::fuzz::WriteFile(path, text);
  // json-c's own reading of the same text is the oracle: null for text that is not JSON, otherwise
  // whatever value it parses, object or not.
  const oxn::JsonOwner root(json_object_from_file(path.c_str()));

  const int valid = NIMBServiceCfgValidate(path.c_str());
  FUZZ_CHECK(valid == ((root && ReferenceValid(root.get())) ? 0 : -1));

  const char* runtime = "/run/nimbservice/service/fuzz.cfg";
  oxn::fuzz::WriteFile(runtime, text);
  const oxn::JsonOwner layer(NIMBServiceCfgLayerObjectGet("fuzz", SERVICE_CFG_LAYER_RUNTIME));
  // Tested after the layer read, since reading may remove the runtime file.
  const bool kept = ::access(runtime, F_OK) == 0;
  if (!root) {
    FUZZ_CHECK(layer && json_object_get_type(layer.get()) == json_type_object &&
               json_object_object_length(layer.get()) == 0 && kept);
  } else if (json_object_get_type(root.get()) != json_type_object) {
    FUZZ_CHECK(!layer && !kept);
  } else {
    FUZZ_CHECK(layer && json_object_equal(layer.get(), root.get()) && kept);
  }

  // Only parsed input reaches the item and merge checks; a non-object root still runs them and
  // must yield no items and an unchanged target.
  if (root) {
    CheckItems(root.get(), "custom");
    CheckItems(Get(root.get(), "required_resource"), "volume");
    CheckMerge(root.get());
  }
  return 0;
}
