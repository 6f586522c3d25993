// NLIBCSzListRemove: takes the item at an index out of a string list.
#include <cstring>

#include "lib/core/error/error.h"
#include "lib/core/strings/szlist_internal.h"

const char* NLIBCSzListRemove(NLIBCSzList* list, int index) {
  using namespace oxn::szlist;
  if (list == nullptr || index < 0 || index >= list->count) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return nullptr;
  }
  char** items = Items(list);
  const char* removed = items[index];
  std::memmove(items + index, items + index + 1,
               static_cast<size_t>(list->count - index - 1) * sizeof(char*));
  --list->count;
  // Only the pointer is given back; the string's bytes stay until the list is rebuilt.
  list->cbFree += static_cast<int32_t>(kItemSize);
  return removed;
}
