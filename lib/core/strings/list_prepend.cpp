// NLIBCSzListPrepend: inserts a string at the front of a string list.
#include "lib/core/strings/szlist.h"

int NLIBCSzListPrepend(NLIBCSzList** handle, const char* str) {
  return NLIBCSzListInsert(handle, 0, str);
}
