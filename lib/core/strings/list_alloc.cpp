// NLIBCSzListAlloc: a new, empty, unsorted string list.
#include <algorithm>

#include "lib/core/error/error.h"
#include "lib/core/strings/szlist_internal.h"

NLIBCSzList* NLIBCSzListAlloc(int size) {
  NLIBCSzList* list = oxn::szlist::NewBlock(std::max(size, oxn::szlist::kMinSize));
  if (list == nullptr) NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
  return list;
}
