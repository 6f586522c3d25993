// NLIBCSzListGet: the string stored at an index of a string list.
#include "lib/core/error/error.h"
#include "lib/core/strings/szlist_internal.h"

const char* NLIBCSzListGet(const NLIBCSzList* list, int index) {
  if (list == nullptr || index < 0 || index >= list->count) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return nullptr;
  }
  return oxn::szlist::Items(list)[index];
}
