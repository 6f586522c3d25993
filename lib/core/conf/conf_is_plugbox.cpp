// NLIBCConfIsPlugbox: the cached "plugbox" model flag.
#include "lib/core/conf/conf.h"

int NLIBCConfIsPlugbox() {
  static const int cached = NLIBCConfIsYes("plugbox");
  return cached;
}
