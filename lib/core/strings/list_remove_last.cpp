// NLIBCSzListRemoveLast: takes the last item out of a string list.
#include "lib/core/strings/szlist.h"

const char* NLIBCSzListRemoveLast(NLIBCSzList* list) {
  return NLIBCSzListRemove(list, list == nullptr ? -1 : list->count - 1);
}
