// Values of the merged configuration: string members, the run key, and whether a service is
// enabled or is a package.
#include <strings.h>

#include <cstring>

#include "lib/core/error/error.h"
#include "lib/storage/service/service.h"
#include "lib/storage/service/service_internal.h"

// Returns 1 with the member's text in buf, 0 when the merged configuration lacks the member, and
// -1 when the configuration cannot be read or the member is not a string.
int NIMBServiceCfgStringValueGet(const char* service, const char* member, char* buf, int size) {
  if (service == nullptr || member == nullptr || buf == nullptr || size <= 0) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  const oxn::JsonOwner root(NIMBServiceCfgRootObjectGet(service));
  if (!root) return -1;
  json_object* value = nullptr;
  // Member also reports false when root is not an object, so that case reads as absent rather than
  // as an error.
  if (!oxn::service::Member(root.get(), member, &value)) return 0;
  // A member set to JSON null is present but fails here as not a string.
  if (!json_object_is_type(value, json_type_string)) {
    NLIBC_ERR_SET(NIMB_SERVICE_ERR_JSON);
    return -1;
  }
  const size_t length = static_cast<size_t>(json_object_get_string_len(value));
  // For example, with size 6 a 9-character string copies 5 bytes, and the terminator lands at
  // buf[5].
  const size_t n = length < static_cast<size_t>(size) - 1 ? length : static_cast<size_t>(size) - 1;
  std::memcpy(buf, json_object_get_string(value), n);
  buf[n] = '\0';
  return 1;
}

int NIMBServiceCfgServiceRunKeyGet(const char* service, int* out) {
  if (service == nullptr || out == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  // Six bytes hold the longest accepted word, "pause", plus its terminator; longer texts are cut
  // and then match none of the words.
  char autoStart[6] = "";
  char pause[6] = "";
  // auto_start must be present, since an absent member (0) fails like an error. pause may be
  // absent: its buffer stays empty and so counts as not "yes".
  if (NIMBServiceCfgStringValueGet(service, "auto_start", autoStart, sizeof(autoStart)) != 1) return -1;
  if (NIMBServiceCfgStringValueGet(service, "pause", pause, sizeof(pause)) < 0) return -1;
  // The comparisons ignore case: auto_start "YES" with pause "Yes" gives SERVICE_RUNKEY_PAUSE, and
  // with pause absent gives SERVICE_RUNKEY_START.
  if (strcasecmp(autoStart, "yes") == 0) {
    *out = strcasecmp(pause, "yes") == 0 ? SERVICE_RUNKEY_PAUSE : SERVICE_RUNKEY_START;
  } else if (strcasecmp(autoStart, "no") == 0) {
    *out = SERVICE_RUNKEY_STOP;
  } else if (strcasecmp(autoStart, "pause") == 0) {
    *out = SERVICE_RUNKEY_PAUSE;
  } else {
    NLIBC_ERR_SET(NIMB_SERVICE_ERR_JSON);
    return -1;
  }
  return 0;
}

int NIMBServiceIsEnabled(const char* service) {
  if (service == nullptr) {
    oxn::service::LogBadArgument(oxn::service::kArgService);
    return 0;
  }
  int key = 0;
  // Any failure to read the run key, including a missing or invalid base file, reads as not
  // enabled.
  if (NIMBServiceCfgServiceRunKeyGet(service, &key) != 0) return 0;
  return key == SERVICE_RUNKEY_START || key == SERVICE_RUNKEY_PAUSE ? 1 : 0;
}

int NIMBServiceIsPackage(const char* service) {
  if (service == nullptr) {
    oxn::service::LogBadArgument(oxn::service::kArgService);
    return 0;
  }
  char value[32] = "";
  // Absent, unreadable and non-string values all give 0; unlike the run key, the comparison below
  // is case-sensitive.
  if (NIMBServiceCfgStringValueGet(service, "is_package", value, sizeof(value)) != 1) return 0;
  return std::strcmp(value, "yes") == 0 ? 1 : 0;
}
