// NLIBCConfSupportRaid: the cached "supportraid" model flag.
#include "lib/core/conf/conf.h"

int NLIBCConfSupportRaid() {
  static const int cached = NLIBCConfIsYes("supportraid");
  return cached;
}
