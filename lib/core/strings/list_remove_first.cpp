// NLIBCSzListRemoveFirst: takes the first item out of a string list.
#include "lib/core/strings/szlist.h"

const char* NLIBCSzListRemoveFirst(NLIBCSzList* list) { return NLIBCSzListRemove(list, 0); }
