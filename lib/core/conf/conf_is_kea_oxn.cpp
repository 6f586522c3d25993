// NLIBCConfIsKeaOxn: the cached "kea_oxn" model flag (exactly yes, letter case counts).
#include <cstring>

#include "lib/core/conf/conf.h"
#include "lib/core/conf/conf_internal.h"
#include "lib/core/keyvalue/keyvalue.h"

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
