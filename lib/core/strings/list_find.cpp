// Looking up a string in a list, by bytes or ignoring letter case.

#include "lib/core/error/error.h"
#include "lib/core/strings/szlist_internal.h"

// A case-sorted list is rejected because its order cannot steer a byte bisection. A byte-sorted
// list is bisected; an unsorted one is scanned linearly, skipping holes. An absent string gives -1
// with no error recorded.
int NLIBCSzListFind(const NLIBCSzList* list, const char* str) {
  using namespace oxn::szlist;
  if (list == nullptr || str == nullptr || OrderOf(list->sortMode) == Order::kCase) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  if (OrderOf(list->sortMode) == Order::kByte) {
    const SearchResult r = BinarySearch(list, list->count, str, Order::kByte);
    return r.found ? r.pos : -1;
  }
  return LinearSearch(list, 0, list->count, str, Order::kByte);
}

// This mirrors the byte search: a byte-sorted list is rejected, a case-sorted one is bisected, and
// an unsorted one is scanned with the case-insensitive comparison.
int NLIBCSzListCaseFind(const NLIBCSzList* list, const char* str) {
  using namespace oxn::szlist;
  if (list == nullptr || str == nullptr || OrderOf(list->sortMode) == Order::kByte) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  if (OrderOf(list->sortMode) == Order::kCase) {
    const SearchResult r = BinarySearch(list, list->count, str, Order::kCase);
    return r.found ? r.pos : -1;
  }
  return LinearSearch(list, 0, list->count, str, Order::kCase);
}
