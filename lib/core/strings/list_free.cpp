// NLIBCSzListFree: releases a string list block.
#include <cstdlib>

#include "lib/core/strings/szlist.h"

void NLIBCSzListFree(NLIBCSzList* list) { std::free(list); }
