// NLIBCSzListClear: empties a string list, keeping its block and sort mode.
#include "lib/core/strings/szlist_internal.h"

void NLIBCSzListClear(NLIBCSzList* list) {
  if (list == nullptr) return;
  list->count = 0;
  list->strStart = list->emptyStr;
  list->cbFree = static_cast<int32_t>(list->nAlloc - oxn::szlist::kHeaderSize);
}
