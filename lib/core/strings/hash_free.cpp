// NLIBCSzHashFree: releases a string hash block.
#include <cstdlib>

#include "lib/core/strings/szlist.h"

void NLIBCSzHashFree(NLIBCSzHash* hash) { std::free(hash); }
