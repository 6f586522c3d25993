// Service configuration: the three JSON layers of a service (base, override, runtime), the
// schema check of base files, the service enumeration, the merged view with its value and
// run-key readers, the item operations on the string arrays of a configuration, and the JSON
// file writer.
//
// Layers, by number: 0 "/usr/nimb/etc/nimbservice.d/<service>.cfg" (validated),
// 1 "/usr/nimb/etc/nimbservice.override/<service>.cfg", 2 "/run/nimbservice/service/<service>.cfg".
// A reader sees the shallow merge of the three: a later layer replaces whole top-level members.
//
// JSON values are json-c objects: every operation that returns one hands a reference to the
// caller, who releases it with json_object_put (oxn::JsonOwner does that).
//
// Operations that append to a string list take the list's handle: the list may move as it grows.
#pragma once

#include <json-c/json.h>

#include <memory>

#include "lib/core/strings/szlist.h"

// Error codes of this module, besides 0x0D00 (bad argument), 0x0900 (temporary file),
// 0x0B00 (write), 0x2800 (rename) and 0x8100 (file not readable).
enum : int {
  NIMB_SERVICE_ERR_CFG_MISSING = 0x0700,  // the configuration file does not exist
  NIMB_SERVICE_ERR_JSON = 0x4000,         // the content does not have the expected JSON form
};

// Layers of a service's configuration.
enum : int {
  SERVICE_CFG_LAYER_BASE = 0,
  SERVICE_CFG_LAYER_OVERRIDE = 1,
  SERVICE_CFG_LAYER_RUNTIME = 2,
};

// Configuration items: string arrays of a configuration, one bit each (never combined).
enum : int {
  CFGINFO_VOLUME = 0x001,
  CFGINFO_SHARE = 0x002,
  CFGINFO_UPSTART = 0x004,
  CFGINFO_SYSV = 0x008,
  CFGINFO_REQUIRED_SERVICE = 0x010,
  CFGINFO_CONFLICT_SERVICE = 0x020,
  CFGINFO_FIREWALL_SECTION = 0x040,
  CFGINFO_CUSTOM = 0x080,  // the top-level "custom" list of reason words
  CFGINFO_REQUEST_SERVICE = 0x100,
};

// Run key of a service.
enum : int {
  SERVICE_RUNKEY_START = 1,
  SERVICE_RUNKEY_STOP = 2,
  SERVICE_RUNKEY_PAUSE = 3,
};

// ---- Enumeration and state ----

// Appends the name of every service with a valid base file to *list, in directory order.
// 0, or -1 (0x0D00; a failed enumeration or append).
[[nodiscard]] int NIMBServiceEnum(NLIBCSzList** list);
// 1 when "is_package" of the merged configuration is exactly "yes", else 0.
[[nodiscard]] int NIMBServiceIsPackage(const char* service);
// 1 when the run key can be read and is SERVICE_RUNKEY_START or SERVICE_RUNKEY_PAUSE, else 0.
[[nodiscard]] int NIMBServiceIsEnabled(const char* service);

// Appends the path of every valid base file ("*.cfg" in the base folder) to *list; invalid
// ones are moved into "/usr/nimb/etc/nimbservice.d/error". 0, or -1.
[[nodiscard]] int NIMBServiceCfgEnum(NLIBCSzList** list);
// Checks a base file against the schema. 0 valid; -1 invalid (0x4000) or unreadable (0x0700
// when missing, 0x8100 otherwise), 0x0D00 without a path.
[[nodiscard]] int NIMBServiceCfgValidate(const char* path);

// ---- Layers and the merged view ----

// The file of a layer of the service into buf (size bytes). 0, or -1 (0x0D00; 0x0100 when the
// path does not fit).
[[nodiscard]] int NIMBServiceCfgConfigPathGet(int layer, const char* service, char* buf, int size);
// The object of one layer, or null. A missing override or runtime file reads as an empty
// object; the base layer must exist and be valid.
[[nodiscard]] json_object* NIMBServiceCfgLayerObjectGet(const char* service, int layer);
// The merged configuration of the service, or null when its base layer is missing or invalid.
[[nodiscard]] json_object* NIMBServiceCfgRootObjectGet(const char* service);
// Replaces each top-level member of target by the member of source with that name (shared).
void NIMBServiceCfgObjectMerge(json_object* source, json_object* target);
// Writes object as the service's layer file. 0, or -1.
[[nodiscard]] int NIMBServiceCfgRootObjectSet(const char* service, json_object* object, int layer);
// Writes object pretty-printed to path through a synced temporary file beside it that is renamed
// over the path (mode 0644); the folder is created when missing. 0, or -1 (0x0D00, 0x0900,
// 0x0B00, 0x2800); on failure an existing file is left as it was.
[[nodiscard]] int NIMBServiceCfgJsonFileWrite(const char* path, json_object* object);

// ---- Values ----

// Copies the string member of the merged configuration into buf (cut to size - 1 characters).
// 1 found, 0 absent (buf untouched), -1 failure (0x0D00; 0x4000 when not a string).
[[nodiscard]] int NIMBServiceCfgStringValueGet(const char* service, const char* member, char* buf,
                                               int size);
// The run key from "auto_start" and "pause". 0, or -1 (0x0D00, 0x4000, unreadable).
[[nodiscard]] int NIMBServiceCfgServiceRunKeyGet(const char* service, int* out);

// ---- Items ----

// Appends the strings of the array member of object to *list, skipping other elements and
// strings already in the list. The list's count; 0 when the member is absent or not an array;
// -1 (0x0D00; a failed append).
[[nodiscard]] int NIMBServiceCfgListGetFromArray(json_object* object, const char* member,
                                                 NLIBCSzList** list);
// Appends the item's strings from the merged configuration to *list. 0, or -1 (0x0D00, 0x4000).
[[nodiscard]] int NIMBServiceCfgConfigInfoGet(const char* service, int item, NLIBCSzList** list);
// Replaces the item in the layer file the item belongs to (override, or runtime for
// CFGINFO_CUSTOM) by the list's entries; an empty or null list removes the item. 0, or -1.
[[nodiscard]] int NIMBServiceCfgConfigInfoSet(const char* service, int item, const NLIBCSzList* list);

namespace oxn {

struct JsonPut {
  void operator()(json_object* obj) const { json_object_put(obj); }
};
// Owns one reference to a json-c value.
using JsonOwner = std::unique_ptr<json_object, JsonPut>;

}  // namespace oxn
