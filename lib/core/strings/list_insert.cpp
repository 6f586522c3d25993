// Adding to a string list: insert at a position, append, prepend.

#include "lib/core/error/error.h"
#include "lib/core/strings/szlist.h"
#include "lib/core/strings/szlist_internal.h"

int NLIBCSzListInsert(NLIBCSzList** handle, int index, const char* str) {
  using namespace oxn::szlist;
  if (handle == nullptr || *handle == nullptr || str == nullptr || index < 0) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  const NLIBCSzList* list = *handle;
  const Order order = OrderOf(list->sortMode);
  // A sorted list puts the copy in front of an equal item, or at the insertion point.
  if (order != Order::kNone) index = BinarySearch(list, list->count, str, order).pos;
  return InsertAt(handle, index, str);
}

int NLIBCSzListAppend(NLIBCSzList** handle, const char* str) {
  if (handle == nullptr || *handle == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  return NLIBCSzListInsert(handle, (*handle)->count, str);
}

int NLIBCSzListPrepend(NLIBCSzList** handle, const char* str) {
  return NLIBCSzListInsert(handle, 0, str);
}
