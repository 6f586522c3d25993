// NLIBCSzListSort: sorts an unsorted string list and sets its sort mode.
#include "lib/core/strings/szlist_internal.h"

void NLIBCSzListSort(NLIBCSzList* list, int mode) {
  using namespace oxn::szlist;
  if (list == nullptr) return;
  if (list->sortMode == NLIBC_SZLIST_UNSORTED && OrderOf(mode) != Order::kNone) {
    Compact(list);
    SortItems(list, OrderOf(mode));
  }
  list->sortMode = mode;
}
