// NIMBServiceCfgValidate: the schema check of a service's base file, and the schema table.
#include <unistd.h>

#include <cerrno>

#include "lib/core/error/error.h"
#include "lib/storage/service/service.h"
#include "lib/storage/service/service_internal.h"

namespace oxn::service {
namespace {

// One schema rule: member is looked up in the root's object named by inside, or in the root itself
// when inside is null. It must have the json-c type in type, and required decides whether its
// absence fails the check.
struct SchemaRow {
  const char* member;
  const char* inside;  // null: the top level
  json_type type;
  bool required;
};

// Checked in this order; the first failing row decides.
constexpr SchemaRow kSchema[] = {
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

// True when the row passes; logs the reason when it fails.
bool CheckRow(json_object* root, const char* path, const SchemaRow& row) {
  // The container starts as the root. For a nested row it becomes the root's member named by
  // inside; for example, the "upstart" row looks inside the root's "init_job_map".
  json_object* container = root;
  const char* container_name = path;  // the top level is named by its file
  if (row.inside != nullptr) {
    container_name = row.inside;
    // A missing container passes for an optional row, so the optional "volume", "share" and
    // "custom" rows need no "required_resource" object at all. The row's own required flag decides
    // this, not a flag of the container.
    if (!Member(root, row.inside, &container)) {
      if (!row.required) return true;
      OXN_LOG("required object [%s] is not exist", row.inside);
      return false;
    }
  }
  // The top level is tested too, so a file whose JSON is an array or a scalar fails at the first
  // row, and the failure is logged under the file's path.
  if (!json_object_is_type(container, json_type_object)) {
    OXN_LOG("[%s] is not a json type object", container_name);
    return false;
  }
  json_object* value = nullptr;
  if (!Member(container, row.member, &value)) {
    if (!row.required) return true;
    OXN_LOG("required key [%s] not exist", row.member);
    return false;
  }
  if (!json_object_is_type(value, row.type)) {
    OXN_LOG("[%s] json type is not correct", row.member);
    return false;
  }
  // Arrays must hold at least one element: an optional "sysv" that is present but empty fails the
  // whole check.
  if (row.type == json_type_array && json_object_array_length(value) == 0) {
    OXN_LOG("[%s] json array is empty", row.member);
    return false;
  }
  return true;
}

}  // namespace

// Walks the rows in table order and stops at the first failing one, so only that row's reason and
// the file's failure line are logged.
bool CheckSchema(json_object* root, const char* path) {
  for (const SchemaRow& row : kSchema) {
    if (!CheckRow(root, path, row)) {
      OXN_LOG("[%s] CheckFromat failed", path);
      return false;
    }
  }
  return true;
}

// Logs the condition text together with the fixed value 0, then sets the bad-parameter error
// state.
void LogBadArgument(const char* condition) {
  OXN_LOG("Invaild Argument (%s)=[%d]\n", condition, 0);
  NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
}

}  // namespace oxn::service

// Returns 0 only when path names a readable file whose JSON passes every schema row. Otherwise it
// returns -1 with the error state set: bad parameter for a null path, the missing-config code when
// access fails with ENOENT, the syscall code for any other access failure, and the JSON code for
// unparsable text or a failed schema row.
int NIMBServiceCfgValidate(const char* path) {
  if (path == nullptr) {
    OXN_LOG("Bad Parameters.");
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  // The readability check comes before parsing, so a missing file is reported with its own code
  // rather than as bad JSON.
  if (::access(path, R_OK) != 0) {
    NLIBC_ERR_SET(errno == ENOENT ? static_cast<int>(NIMB_SERVICE_ERR_CFG_MISSING) : static_cast<int>(NLIBC_ERR_SYSCALL));
    return -1;
  }
  const oxn::JsonOwner root(json_object_from_file(path));
  if (!root) {
    OXN_LOG("[%s] is not a json format file.", path);
    NLIBC_ERR_SET(NIMB_SERVICE_ERR_JSON);
    return -1;
  }
  if (!oxn::service::CheckSchema(root.get(), path)) {
    NLIBC_ERR_SET(NIMB_SERVICE_ERR_JSON);
    return -1;
  }
  return 0;
}
