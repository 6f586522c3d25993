// String list life cycle and access: allocation, growth, clearing, freeing and reading an item.
#include <algorithm>
#include <cstdlib>

#include "lib/core/error/error.h"
#include "lib/core/strings/szlist.h"
#include "lib/core/strings/szlist_internal.h"

// size is the byte size of the whole block, header included, raised to kMinSize. On failure it
// returns null with NOMEM recorded.
NLIBCSzList* NLIBCSzListAlloc(int size) {
  NLIBCSzList* list = oxn::szlist::NewBlock(std::max(size, oxn::szlist::kMinSize));
  if (list == nullptr) NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
  return list;
}

// On success the old block is freed and the caller must use the returned one. On null the old list
// is untouched and still valid. Holes are copied as the new block's empty string.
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

// Every byte after the header becomes free again and later strings overwrite the old ones;
// pointers from Get become stale.
void NLIBCSzListClear(NLIBCSzList* list) {
  if (list == nullptr) return;
  list->count = 0;
  list->strStart = list->emptyStr;
  list->cbFree = static_cast<int32_t>(list->nAlloc - oxn::szlist::kHeaderSize);
}

void NLIBCSzListFree(NLIBCSzList* list) { std::free(list); }

// Valid indexes are [0, count). A hole reads as the list's empty string.
const char* NLIBCSzListGet(const NLIBCSzList* list, int index) {
  if (list == nullptr || index < 0 || index >= list->count) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return nullptr;
  }
  return oxn::szlist::Items(list)[index];
}
