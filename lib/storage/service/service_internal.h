// Shared pieces of the service configuration modules: the layer folders, the argument log
// record and the schema check of a parsed base file.
#pragma once

#include <json-c/json.h>

namespace oxn::service {

inline constexpr char kBaseDir[] = "/usr/nimb/etc/nimbservice.d";
inline constexpr char kErrorDir[] = "/usr/nimb/etc/nimbservice.d/error";
inline constexpr char kOverrideDir[] = "/usr/nimb/etc/nimbservice.override";
inline constexpr char kRuntimeDir[] = "/run/nimbservice/service";

// Condition texts of the argument log record.
inline constexpr char kArgService[] = "((void *)0) != szService";
inline constexpr char kArgServ[] = "((void *)0) != szServ";
inline constexpr char kArgPath[] = "((void *)0) != szPath";
inline constexpr char kArgSize[] = "0 < cbPath";
inline constexpr char kArgObject[] = "NULL != pObj";

// Logs "Invaild Argument (<condition>)=[0]" and records 0x0D00.
void LogBadArgument(const char* condition);

// Checks a parsed base file against the schema, logging the first failing row and then
// "[<path>] CheckFromat failed". True when every row passes. Records nothing.
[[nodiscard]] bool CheckSchema(json_object* root, const char* path);

// The member of obj named key when obj is an object that has it (a JSON null member is
// returned as present with a null value through *value); false otherwise.
[[nodiscard]] inline bool Member(json_object* obj, const char* key, json_object** value) {
  *value = nullptr;
  return obj != nullptr && json_object_is_type(obj, json_type_object) &&
         json_object_object_get_ex(obj, key, value);
}

}  // namespace oxn::service
