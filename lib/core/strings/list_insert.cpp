// NLIBCSzListInsert: stores a copy of a string at an index, or at its sorted position.
#include "lib/core/error/error.h"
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
