// Removing from a string list: by position, the first and the last item.
#include <cstring>

#include "lib/core/error/error.h"
#include "lib/core/strings/szlist.h"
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

const char* NLIBCSzListRemoveFirst(NLIBCSzList* list) { return NLIBCSzListRemove(list, 0); }

const char* NLIBCSzListRemoveLast(NLIBCSzList* list) {
  return NLIBCSzListRemove(list, list == nullptr ? -1 : list->count - 1);
}
