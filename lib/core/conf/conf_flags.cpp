// Model flags from the model file, cached per process, some backed by marker files.
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "lib/core/conf/conf.h"
#include "lib/core/conf/conf_internal.h"
#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/posix/root_file.h"

namespace {

bool g_markersReadOnly = false;

}  // namespace

void NLIBCConfSetMarkersReadOnly() { g_markersReadOnly = true; }
bool NLIBCConfMarkersReadOnly() { return g_markersReadOnly; }

namespace oxn::conf {

bool RootMarker(const char* path) {
  switch (InspectFixedPath(path)) {
    case Planted::kRootFile:
      return true;
    case Planted::kNothing:
      return false;
    case Planted::kForeign:
      // Anyone may create files in /tmp: only root's own marker counts, and one planted by
      // another user is removed so that root's own can take the name.
      OXN_LOG("ignore '%s': not root's own regular file", path);
      if (!g_markersReadOnly && !RemovePlanted(path)) OXN_LOG("Failed to remove '%s' [%m]", path);
      return false;
    case Planted::kUnknown:
      break;
  }
  OXN_LOG("Failed to check '%s' [%m]", path);
  return false;
}

}  // namespace oxn::conf

int NLIBCConfIsYes(const char* key) {
  if (key == nullptr) return 0;
  // Five bytes: longer values do not fit and so never count as yes.
  char value[5] = {};
  if (NLIBCFileGetKeyValue(oxn::conf::kModelFile, key, value, sizeof value, 0) < 0) return 0;
  return strcasecmp(value, "yes") == 0 ? 1 : 0;
}

int NLIBCConfIsPlugbox() {
  static const int cached = NLIBCConfIsYes("plugbox");
  return cached;
}

int NLIBCConfSupportRaid() {
  static const int cached = NLIBCConfIsYes("supportraid");
  return cached;
}

namespace {

int Evaluate() {
  char value[16] = {};
  const int n = NLIBCFileGetKeyValue(oxn::conf::kModelFile, "kea_oxn", value, sizeof value, 0);
  return n > 0 && std::memcmp(value, "yes", 4) == 0 ? 1 : 0;
}

}  // namespace

int NLIBCConfIsKeaOxn() {
  static const int cached = Evaluate();
  return cached;
}

int NLIBCConfSystemDRRunning() {
  constexpr const char* kYesMarker = "/tmp/.systemdr.running";
  constexpr const char* kNoMarker = "/tmp/.systemdr.not.running";
  if (oxn::conf::RootMarker(kYesMarker)) return 1;
  if (oxn::conf::RootMarker(kNoMarker)) return 0;
  const int running =
      NLIBCFileCheckKeyValue(oxn::conf::kLocalModelFile, "runsystemdr", "yes", 0) == 1 ? 1 : 0;
  const char* marker = running == 1 ? kYesMarker : kNoMarker;
  if (!g_markersReadOnly && NLIBCFileTouch(marker) < 0) OXN_LOG("Failed to touch '%s'", marker);
  return running;
}

namespace {

constexpr const char* kYesMarker = "/tmp/.dualhead";
constexpr const char* kNoMarker = "/tmp/.not.dualhead";

// -1 until the first evaluation in this process.
int g_dualHead = -1;

}  // namespace

int NLIBCConfSupportDualHead() {
  if (g_dualHead >= 0) return g_dualHead;
  if (oxn::conf::RootMarker(kYesMarker)) {
    g_dualHead = 1;
  } else if (oxn::conf::RootMarker(kNoMarker)) {
    g_dualHead = 0;
  } else {
    g_dualHead =
        NLIBCFileCheckKeyValue(oxn::conf::kModelFile, "support_dual_head", "yes", 0) == 1 ? 1 : 0;
    const char* marker = g_dualHead == 1 ? kYesMarker : kNoMarker;
    if (!g_markersReadOnly && NLIBCFileTouch(marker) < 0) OXN_LOG("Failed to touch '%s'", marker);
  }
  return g_dualHead;
}
