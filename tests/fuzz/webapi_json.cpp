// The web-API answers of the kernel-mitigation sync: the local answer's
// "data"."enable_spectre_meltdown_mitigation" (KptiSettingFromJson), the peer's answer's
// "success" (WebApiSucceeded), and the whole-stream read that brings an answer in
// (ReadAllFromStream). Properties:
// - the stream read returns the input's bytes exactly, terminated, with their size plus one;
// - both answers agree with a reference that walks the parsed value's members one by one;
// - both answers are the same for the value printed back as JSON text (a round trip).
#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/storage/service/service.h"
#include "tests/fuzz/fuzz_support.h"
#include "updater/hooks/ha_hooks.h"

namespace {

// The member of an object found by walking its members (the last of a repeated name wins).
json_object* Walk(json_object* obj, std::string_view name) {
  if (obj == nullptr || json_object_get_type(obj) != json_type_object) return nullptr;
  json_object* found = nullptr;
  bool seen = false;
  json_object_object_foreach(obj, key, value) {
    if (name == key) {
      found = value;
      seen = true;
    }
  }
  return seen ? found : nullptr;
}

int ReferenceSetting(json_object* root) {
  json_object* value = Walk(Walk(root, "data"), "enable_spectre_meltdown_mitigation");
  if (value == nullptr || json_object_get_type(value) != json_type_boolean) return -1;
  return json_object_get_boolean(value) != 0 ? 1 : 0;
}

bool ReferenceSuccess(json_object* root) {
  json_object* value = Walk(root, "success");
  return value != nullptr && json_object_get_type(value) == json_type_boolean && json_object_get_boolean(value) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = oxn::fuzz::AsText(data, size);
  const std::string copy(input);
  FILE* stream = fmemopen(const_cast<char*>(copy.data()), copy.size(), "r");
  char* raw = nullptr;
  size_t got = 0;
  if (stream != nullptr) {  // fmemopen refuses an empty buffer
    got = ReadAllFromStream(stream, &raw);
    std::fclose(stream);
    FUZZ_CHECK(got == size + 1 && raw != nullptr && std::memcmp(raw, data, size) == 0 && raw[size] == '\0');
  }
  std::free(raw);

  const char* text = copy.c_str();  // the text ends at its first NUL for the parser
  const int setting = oxn::hooks::KptiSettingFromJson(text);
  const bool success = oxn::hooks::WebApiSucceeded(text);
  FUZZ_CHECK(setting >= -1 && setting <= 1);
  const oxn::JsonOwner root(json_tokener_parse(text));
  FUZZ_CHECK(setting == ReferenceSetting(root.get()));
  FUZZ_CHECK(success == ReferenceSuccess(root.get()));
  if (root) {
    const std::string printed = json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PLAIN);
    FUZZ_CHECK(oxn::hooks::KptiSettingFromJson(printed.c_str()) == setting);
    FUZZ_CHECK(oxn::hooks::WebApiSucceeded(printed.c_str()) == success);
  }
  return 0;
}
