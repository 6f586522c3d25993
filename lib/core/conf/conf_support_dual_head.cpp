// NLIBCConfSupportDualHead: whether the box is a dual-controller model, fixed by marker files.
#include <unistd.h>

#include "lib/core/conf/conf.h"
#include "lib/core/conf/conf_internal.h"
#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"

namespace {

constexpr const char* kYesMarker = "/tmp/.dualhead";
constexpr const char* kNoMarker = "/tmp/.not.dualhead";

// -1 until the first evaluation in this process.
int g_dualHead = -1;

}  // namespace

int NLIBCConfSupportDualHead() {
  if (g_dualHead >= 0) return g_dualHead;
  if (access(kYesMarker, F_OK) == 0) {
    g_dualHead = 1;
  } else if (access(kNoMarker, F_OK) == 0) {
    g_dualHead = 0;
  } else {
    g_dualHead =
        NLIBCFileCheckKeyValue(oxn::conf::kModelFile, "support_dual_head", "yes", 0) == 1 ? 1 : 0;
    const char* marker = g_dualHead == 1 ? kYesMarker : kNoMarker;
    if (NLIBCFileTouch(marker) < 0) OXN_LOG("Failed to touch '%s'", marker);
  }
  return g_dualHead;
}
