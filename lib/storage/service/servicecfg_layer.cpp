// The layers of a service's configuration: their file names, reading one layer, and the merged
// view of all three.
#include <unistd.h>

#include <cstdio>

#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/storage/service/service.h"
#include "lib/storage/service/service_internal.h"

namespace {

using oxn::JsonOwner;
using oxn::service::LogBadArgument;

// Room for any layer path built here; NIMBServiceCfgConfigPathGet fails rather than cutting a
// longer one.
constexpr int kPathBuf = 4096;

}  // namespace

int NIMBServiceCfgConfigPathGet(int layer, const char* service, char* buf, int size) {
  using namespace oxn::service;
  if (service == nullptr) {
    LogBadArgument(kArgServ);
    return -1;
  }
  if (buf == nullptr) {
    LogBadArgument(kArgPath);
    return -1;
  }
  if (size <= 0) {
    LogBadArgument(kArgSize);
    return -1;
  }
  const char* dir = nullptr;
  switch (layer) {
    case SERVICE_CFG_LAYER_BASE: dir = kBaseDir; break;
    case SERVICE_CFG_LAYER_OVERRIDE: dir = kOverrideDir; break;
    case SERVICE_CFG_LAYER_RUNTIME: dir = kRuntimeDir; break;
    default:
      NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
      return -1;
  }
  // snprintf returns the full length it needs: with size 20, "/run/nimbservice/service/web.cfg"
  // gives n = 32 ≥ 20, so the call fails.
  const int n = std::snprintf(buf, static_cast<size_t>(size), "%s/%s.cfg", dir, service);
  if (n < 0 || n >= size) {
    // A cut name would be another file.
    OXN_LOG("config path of service [%s] does not fit %d bytes", service, size);
    buf[0] = '\0';
    NLIBC_ERR_SET(NLIBC_ERR_BUFFER_SMALL);
    return -1;
  }
  return 0;
}

json_object* NIMBServiceCfgLayerObjectGet(const char* service, int layer) {
  if (service == nullptr) {
    LogBadArgument(oxn::service::kArgServ);
    return nullptr;
  }
  char path[kPathBuf];
  if (NIMBServiceCfgConfigPathGet(layer, service, path, sizeof(path)) != 0) {
    OXN_LOG("Fail to get config for service [%s]", service);
    return nullptr;
  }
  JsonOwner obj;
  bool parsed = false;
  // Without a regular file, only the base layer fails; an upper layer falls through and becomes an
  // empty object below.
  if (NLIBCFileIsRegular(path) == 0) {
    if (layer == SERVICE_CFG_LAYER_BASE) {
      OXN_LOG("service config for service [%s] is not exist", service);
      return nullptr;
    }
  } else {
    // A file that fails to parse leaves obj null and parsed false. It too gets an empty object
    // below, which an upper layer accepts but the base layer rejects.
    obj.reset(json_object_from_file(path));
    parsed = static_cast<bool>(obj);
  }
  if (!obj) {
    obj.reset(json_object_new_object());
    if (!obj) {
      OXN_LOG("Failed to create json object for service [%s]", service);
      return nullptr;
    }
  }
  if (layer == SERVICE_CFG_LAYER_BASE) {
    if (!json_object_is_type(obj.get(), json_type_object)) {
      OXN_LOG("Incorrect object format on service [%s]", service);
      return nullptr;
    }
    // The object just read is what is checked: the file may change after the read.
    if (!parsed) OXN_LOG("[%s] is not a json format file.", path);
    if (!parsed || !oxn::service::CheckSchema(obj.get(), path)) {
      NLIBC_ERR_SET(NIMB_SERVICE_ERR_JSON);
      OXN_LOG("Failed to validate service file [%s]", path);
      return nullptr;
    }
  } else if (!json_object_is_type(obj.get(), json_type_object)) {
    // An upper layer that parsed to a non-object, such as an array, is deleted so the next read
    // finds it missing; this call still returns null.
    OXN_LOG("Incorrect object format on service [%s] type [%d] config, remove file [%s]", service, layer, path);
    ::unlink(path);
    return nullptr;
  }
  return obj.release();
}

json_object* NIMBServiceCfgRootObjectGet(const char* service) {
  if (service == nullptr) {
    LogBadArgument(oxn::service::kArgServ);
    return nullptr;
  }
  JsonOwner root(NIMBServiceCfgLayerObjectGet(service, SERVICE_CFG_LAYER_BASE));
  if (!root) return nullptr;
  // Override is merged before runtime, so the runtime layer wins a shared member. Base
  // {"a":1,"b":2}, override {"b":3} and runtime {"b":4,"c":5} give {"a":1,"b":4,"c":5}.
  for (const int layer : {SERVICE_CFG_LAYER_OVERRIDE, SERVICE_CFG_LAYER_RUNTIME}) {
    // A null upper layer, such as a non-object file just removed, is ignored by the merge, so the
    // view keeps the lower layers' members.
    const JsonOwner upper(NIMBServiceCfgLayerObjectGet(service, layer));
    NIMBServiceCfgObjectMerge(upper.get(), root.get());
  }
  return root.release();
}

void NIMBServiceCfgObjectMerge(json_object* source, json_object* target) {
  // source == target is refused because deleting a key from target would drop the very value about
  // to be re-added.
  if (source == nullptr || target == nullptr || source == target ||
      !json_object_is_type(source, json_type_object) || !json_object_is_type(target, json_type_object)) {
    return;
  }
  // Each key is deleted from target first, dropping target's old value, then added with a new
  // reference; if the add fails, that extra reference is released.
  json_object_object_foreach(source, key, value) {
    json_object_object_del(target, key);
    // The value is shared: target takes a reference of its own.
    if (json_object_object_add(target, key, json_object_get(value)) != 0) json_object_put(value);
  }
}
