// NLIBCSzListAppend: inserts a string at the end of a string list.
#include "lib/core/error/error.h"
#include "lib/core/strings/szlist.h"

int NLIBCSzListAppend(NLIBCSzList** handle, const char* str) {
  if (handle == nullptr || *handle == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  return NLIBCSzListInsert(handle, (*handle)->count, str);
}
