// Shared internals of the string list: block creation and copying, positional insertion,
// comparisons, searches, compaction and the sort.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "lib/core/error/error.h"
#include "lib/core/strings/szlist_internal.h"
#include "lib/core/unicode/unicode.h"

namespace oxn::szlist {

namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

int Compare(Order order, const char* a, const char* b) {
  if (order == Order::kCase) return NLIBCUnicodeUTF8StrCaseCmp(a, b);
  return Sign(std::strcmp(a, b));
}

int OrderCompare(Order order, const char* a, const char* b) {
  int c = Compare(order, a, b);
  if (c == -2) c = Sign(std::strcmp(a, b));
  return c;
}

SearchResult BinarySearch(const NLIBCSzList* list, int end, const char* str, Order order) {
  char* const* items = Items(list);
  int low = 0;
  int high = end - 1;
  while (low <= high) {
    const int middle = low + (high - low) / 2;
    const int c = Compare(order, str, items[middle]);
    if (c == -2) break;
    if (c < 0) {
      high = middle - 1;
    } else if (c > 0) {
      low = middle + 1;
    } else {
      return {true, middle};
    }
  }
  return {false, low};
}

int LinearSearch(const NLIBCSzList* list, int begin, int end, const char* str, Order order) {
  char* const* items = Items(list);
  for (int i = begin; i < end; ++i) {
    if (IsHole(list, items[i])) continue;
    if (Compare(order, str, items[i]) == 0) return i;
  }
  return -1;
}

NLIBCSzList* NewBlock(int64_t n) {
  if (n < kHeaderSize || n > INT32_MAX) return nullptr;
  // One byte more than nAlloc: the shared empty string lies behind the string area, so the
  // whole gap of cbFree bytes is usable and no stored string can be mistaken for a hole.
  auto* list = static_cast<NLIBCSzList*>(std::malloc(static_cast<size_t>(n) + 1));
  if (list == nullptr) return nullptr;
  char* base = reinterpret_cast<char*>(list);
  list->nAlloc = static_cast<int32_t>(n);
  list->count = 0;
  list->cbFree = static_cast<int32_t>(n - kHeaderSize);
  list->sortMode = NLIBC_SZLIST_UNSORTED;
  list->strStart = base + n;
  list->emptyStr = base + n;
  *list->emptyStr = '\0';
  return list;
}

NLIBCSzList* CopyToBlock(const NLIBCSzList* list, int64_t n) {
  NLIBCSzList* copy = NewBlock(n);
  if (copy == nullptr) return nullptr;
  copy->sortMode = list->sortMode;
  char* const* from = Items(list);
  char** to = Items(copy);
  int64_t used = kItemSize * list->count;
  for (int i = 0; i < list->count; ++i) {
    if (IsHole(list, from[i])) {
      to[i] = copy->emptyStr;
      continue;
    }
    const size_t size = std::strlen(from[i]) + 1;
    copy->strStart -= size;
    std::memcpy(copy->strStart, from[i], size);
    to[i] = copy->strStart;
    used += static_cast<int64_t>(size);
  }
  copy->count = list->count;
  copy->cbFree = static_cast<int32_t>(n - kHeaderSize - used);
  return copy;
}

int InsertAt(NLIBCSzList** handle, int pos, const char* str) {
  NLIBCSzList* list = *handle;
  const size_t len = std::strlen(str);
  int64_t need = static_cast<int64_t>(len) + 1 + kItemSize;
  if (pos > list->count) need += kItemSize * (static_cast<int64_t>(pos) - list->count);
  if (need > INT32_MAX - kHeaderSize) {
    NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
    return -1;
  }

  // str may lie inside the caller's block: that block is freed only after the copy.
  NLIBCSzList* const original = list;
  struct FreeOriginal {
    NLIBCSzList* original;
    NLIBCSzList** handle;
    ~FreeOriginal() {
      if (*handle != original) std::free(original);
    }
  } free_original{original, handle};

  while (list->cbFree < need) {
    NLIBCSzList* bigger = CopyToBlock(list, 2 * static_cast<int64_t>(list->nAlloc));
    if (bigger == nullptr) {
      NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
      return -1;
    }
    if (list != original) std::free(list);
    list = bigger;
    *handle = list;
  }

  list->strStart -= len + 1;
  std::memcpy(list->strStart, str, len + 1);
  char** items = Items(list);
  if (pos < list->count) {
    std::memmove(items + pos + 1, items + pos,
                 static_cast<size_t>(list->count - pos) * sizeof(char*));
    ++list->count;
  } else {
    for (int i = list->count; i < pos; ++i) items[i] = list->emptyStr;
    list->count = pos + 1;
  }
  items[pos] = list->strStart;
  list->cbFree -= static_cast<int32_t>(need);
  return pos;
}

void Compact(NLIBCSzList* list) {
  char** items = Items(list);
  int kept = 0;
  for (int i = 0; i < list->count; ++i) {
    if (!IsHole(list, items[i])) items[kept++] = items[i];
  }
  list->cbFree += static_cast<int32_t>(kItemSize * (list->count - kept));
  list->count = kept;
}

namespace {

// Restores the heap property below `root` within items [0, n).
void SiftDown(char** items, int root, int n, Order order) {
  for (;;) {
    int child = 2 * root + 1;
    if (child >= n) return;
    if (child + 1 < n && OrderCompare(order, items[child], items[child + 1]) < 0) ++child;
    if (OrderCompare(order, items[root], items[child]) >= 0) return;
    std::swap(items[root], items[child]);
    root = child;
  }
}

}  // namespace

void SortItems(NLIBCSzList* list, Order order) {
  // Heapsort: in place, O(n log n), and bounded by indexes whatever the comparison answers
  // (a case-insensitive comparison over invalid UTF-8 is not a strict weak order).
  char** items = Items(list);
  const int n = list->count;
  for (int i = n / 2 - 1; i >= 0; --i) SiftDown(items, i, n, order);
  for (int end = n - 1; end > 0; --end) {
    std::swap(items[0], items[end]);
    SiftDown(items, 0, end, order);
  }
}

}  // namespace oxn::szlist
