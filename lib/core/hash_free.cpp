// NLIBCSzHashFree: releases a string hash block.
#include <cstdlib>

#include "lib/core/szlist.h"

void NLIBCSzHashFree(NLIBCSzHash* hash) { std::free(hash); }
