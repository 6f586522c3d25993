// NLIBCSzListExpand: moves a string list into a block of twice the size.
#include <cstdlib>

#include "lib/core/error/error.h"
#include "lib/core/strings/szlist_internal.h"

NLIBCSzList* NLIBCSzListExpand(NLIBCSzList* list) {
  if (list == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return nullptr;
  }
  NLIBCSzList* bigger = oxn::szlist::CopyToBlock(list, 2 * static_cast<int64_t>(list->nAlloc));
  if (bigger == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
    return nullptr;
  }
  std::free(list);
  return bigger;
}
