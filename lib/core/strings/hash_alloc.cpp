// NLIBCSzHashAlloc: a new, empty string hash.
#include <algorithm>

#include "lib/core/error/error.h"
#include "lib/core/strings/szlist_internal.h"

// size only sets the string area capacity, at least kMinSize; the slot count is always
// kInitialSlots.
NLIBCSzHash* NLIBCSzHashAlloc(int size) {
  NLIBCSzHash* hash =
      oxn::szhash::NewTable(oxn::szhash::kInitialSlots, std::max(size, oxn::szlist::kMinSize));
  if (hash == nullptr) NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
  return hash;
}
