// NLIBCSzListOr: the union of two string lists, in the destination or in a new list.
#include "lib/core/error/error.h"
#include "lib/core/strings/szlist_internal.h"

namespace {

using oxn::szlist::BinarySearch;
using oxn::szlist::InsertAt;
using oxn::szlist::IsHole;
using oxn::szlist::Items;
using oxn::szlist::LinearSearch;
using oxn::szlist::Order;
using oxn::szlist::OrderCompare;
using oxn::szlist::OrderOf;

// Whether the sorted list holds str (binary search in its own order).
bool SortedContains(const NLIBCSzList* list, const char* str) {
  return BinarySearch(list, list->count, str, OrderOf(list->sortMode)).found;
}

bool Append(NLIBCSzList** handle, const char* str) {
  return InsertAt(handle, (*handle)->count, str) >= 0;
}

// Appends the live items of `from` to *handle.
bool AppendAll(NLIBCSzList** handle, const NLIBCSzList* from) {
  char* const* items = Items(from);
  for (int i = 0; i < from->count; ++i) {
    if (!IsHole(from, items[i]) && !Append(handle, items[i])) return false;
  }
  return true;
}

// Adds to *handle each live item of src not found among the result's items [0, held), where
// held is the result's count at the time of the test (all held) or before the call (dest only).
// Items [0, sortedEnd) of the result are sorted in `order` and searched by bisection.
bool AddMissing(NLIBCSzList** handle, const NLIBCSzList* src, Order order, int sortedEnd,
                bool addedCountAsHeld) {
  const int destEnd = (*handle)->count;
  char* const* items = Items(src);
  for (int i = 0; i < src->count; ++i) {
    const char* s = items[i];
    if (IsHole(src, s)) continue;
    const NLIBCSzList* result = *handle;
    const int held = addedCountAsHeld ? result->count : destEnd;
    bool found = false;
    if (sortedEnd > 0) {
      found = BinarySearch(result, sortedEnd, s, order).found;
      if (!found) found = LinearSearch(result, sortedEnd, held, s, order) >= 0;
    } else {
      found = LinearSearch(result, 0, held, s, order) >= 0;
    }
    if (!found && !Append(handle, s)) return false;
  }
  return true;
}

// Sorted merge of src into the compacted, sorted *handle: a source item equal to the current
// destination item is passed over together with it; other source items are inserted in place.
bool MergeInto(NLIBCSzList** handle, const NLIBCSzList* src, Order order) {
  char* const* from = Items(src);
  int i = 0;
  for (int j = 0; j < src->count; ++j) {
    const char* s = from[j];
    if (IsHole(src, s)) continue;
    int c = 1;
    while (i < (*handle)->count && (c = OrderCompare(order, Items(*handle)[i], s)) < 0) ++i;
    if (i < (*handle)->count && c == 0) {
      ++i;
      continue;
    }
    if (InsertAt(handle, i, s) < 0) return false;
    ++i;
  }
  return true;
}

// Builds the union of dest and src in a new list; both are left unchanged.
NLIBCSzList* OrNew(const NLIBCSzList* dest, const NLIBCSzList* src) {
  const Order destOrder = OrderOf(dest->sortMode);
  const Order srcOrder = OrderOf(src->sortMode);
  const int64_t size = static_cast<int64_t>(dest->nAlloc) - dest->cbFree +
                       static_cast<int64_t>(src->nAlloc) - src->cbFree;
  NLIBCSzList* result =
      oxn::szlist::NewBlock(size < oxn::szlist::kMinSize ? oxn::szlist::kMinSize : size);
  if (result == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
    return nullptr;
  }
  oxn::SzListOwner owner(result);
  bool ok = true;
  if (destOrder == Order::kNone && srcOrder == Order::kNone) {
    ok = AppendAll(owner.handle(), dest) &&
         AddMissing(owner.handle(), src, Order::kByte, 0, /*addedCountAsHeld=*/false);
  } else if (destOrder == Order::kNone) {
    // Source items, then the destination items the source does not contain.
    ok = AppendAll(owner.handle(), src);
    char* const* items = Items(dest);
    for (int i = 0; ok && i < dest->count; ++i) {
      if (!IsHole(dest, items[i]) && !SortedContains(src, items[i])) {
        ok = Append(owner.handle(), items[i]);
      }
    }
  } else if (srcOrder == Order::kNone) {
    // Left unsorted: destination items, then each source item the destination does not hold.
    ok = AppendAll(owner.handle(), dest) &&
         AddMissing(owner.handle(), src, destOrder, owner->count, /*addedCountAsHeld=*/false);
  } else {
    ok = AppendAll(owner.handle(), dest);
    if (ok) {
      oxn::szlist::Compact(owner.get());
      owner->sortMode = dest->sortMode;
      ok = MergeInto(owner.handle(), src, destOrder);
    }
  }
  return ok ? owner.release() : nullptr;
}

// Forms the union in *handle itself, compacted first.
NLIBCSzList* OrInPlace(NLIBCSzList** handle, const NLIBCSzList* src) {
  oxn::szlist::Compact(*handle);
  if (src == *handle) return *handle;  // the union of a list with itself is the list
  const Order destOrder = OrderOf((*handle)->sortMode);
  const Order srcOrder = OrderOf(src->sortMode);
  if (destOrder == Order::kNone && srcOrder == Order::kNone) {
    if (!AddMissing(handle, src, Order::kByte, 0, /*addedCountAsHeld=*/true)) return nullptr;
  } else if (destOrder == Order::kNone) {
    // Source items appended, then the earlier destination items the source contains removed.
    const int destCount = (*handle)->count;
    if (!AppendAll(handle, src)) return nullptr;
    for (int i = destCount - 1; i >= 0; --i) {
      if (SortedContains(src, Items(*handle)[i])) (void)NLIBCSzListRemove(*handle, i);
    }
  } else if (srcOrder == Order::kNone) {
    // Destination items, then each source item the destination does not hold (source items
    // added before do not count), then sorted again.
    const int sortedEnd = (*handle)->count;
    if (!AddMissing(handle, src, destOrder, sortedEnd, /*addedCountAsHeld=*/false)) return nullptr;
    oxn::szlist::SortItems(*handle, destOrder);
  } else {
    if (!MergeInto(handle, src, destOrder)) return nullptr;
  }
  return *handle;
}

}  // namespace

NLIBCSzList* NLIBCSzListOr(NLIBCSzList** handle, const NLIBCSzList* source, int flags) {
  if (handle == nullptr || *handle == nullptr || source == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return nullptr;
  }
  const Order destOrder = OrderOf((*handle)->sortMode);
  const Order srcOrder = OrderOf(source->sortMode);
  if (destOrder != Order::kNone && srcOrder != Order::kNone && destOrder != srcOrder) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return nullptr;
  }
  if ((flags & NLIBC_SZLIST_OR_NEW) != 0) return OrNew(*handle, source);
  return OrInPlace(handle, source);
}
