// NLIBCConfIsYes: whether the model file sets a key to yes, ignoring letter case.
#include <strings.h>

#include "lib/core/conf/conf.h"
#include "lib/core/conf/conf_internal.h"
#include "lib/core/keyvalue/keyvalue.h"

int NLIBCConfIsYes(const char* key) {
  if (key == nullptr) return 0;
  // Five bytes: longer values do not fit and so never count as yes.
  char value[5] = {};
  if (NLIBCFileGetKeyValue(oxn::conf::kModelFile, key, value, sizeof value, 0) < 0) return 0;
  return strcasecmp(value, "yes") == 0 ? 1 : 0;
}
