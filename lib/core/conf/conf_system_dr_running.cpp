// NLIBCConfSystemDRRunning: whether system disaster recovery runs, fixed by marker files.
#include <unistd.h>

#include "lib/core/conf/conf.h"
#include "lib/core/conf/conf_internal.h"
#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"

int NLIBCConfSystemDRRunning() {
  constexpr const char* kYesMarker = "/tmp/.systemdr.running";
  constexpr const char* kNoMarker = "/tmp/.systemdr.not.running";
  // A marker left by an earlier call decides without reading the model file, so the answer stays
  // fixed across processes until the marker is removed.
  if (access(kYesMarker, F_OK) == 0) return 1;
  if (access(kNoMarker, F_OK) == 0) return 0;
  const int running =
      NLIBCFileCheckKeyValue(oxn::conf::kLocalModelFile, "runsystemdr", "yes", 0) == 1 ? 1 : 0;
  const char* marker = running == 1 ? kYesMarker : kNoMarker;
  // A failed touch is only logged; the answer still comes from the file, which the next call reads
  // again.
  if (NLIBCFileTouch(marker) < 0) OXN_LOG("Failed to touch '%s'", marker);
  return running;
}
