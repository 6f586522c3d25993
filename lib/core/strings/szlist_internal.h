// Internal layout helpers of the string list and string hash, shared by the list_* and hash_*
// modules: block creation and copying, positional insertion, the searches and the sort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/core/strings/szlist.h"

namespace oxn::szlist {

// Size of the list header and of one item.
inline constexpr int64_t kHeaderSize = sizeof(NLIBCSzList);
inline constexpr int64_t kItemSize = sizeof(char*);
// Smallest list block and smallest hash string area.
inline constexpr int kMinSize = 512;

static_assert(kHeaderSize == 4 * sizeof(int32_t) + 2 * sizeof(char*));
static_assert(sizeof(NLIBCSzList) % alignof(char*) == 0);

[[nodiscard]] inline char** Items(NLIBCSzList* list) { return reinterpret_cast<char**>(list + 1); }
[[nodiscard]] inline char* const* Items(const NLIBCSzList* list) {
  return reinterpret_cast<char* const*>(list + 1);
}
[[nodiscard]] inline bool IsHole(const NLIBCSzList* list, const char* item) {
  return item == list->emptyStr;
}

// How a sort mode orders the items. Bit 0x01 wins over bit 0x10.
enum class Order { kNone, kByte, kCase };
[[nodiscard]] inline Order OrderOf(int sortMode) {
  if ((sortMode & NLIBC_SZLIST_SORT_BYTE) != 0) return Order::kByte;
  if ((sortMode & NLIBC_SZLIST_SORT_CASE) != 0) return Order::kCase;
  return Order::kNone;
}

// Comparison as the searches use it: -1, 0 or 1; for Order::kCase -2 when the case-insensitive
// comparison fails (invalid UTF-8, no collator).
[[nodiscard]] int Compare(Order order, const char* a, const char* b);
// Total comparison for sorting and merging: as Compare, except that a failed case-insensitive
// comparison falls back to byte order, so the result is always -1, 0 or 1.
[[nodiscard]] int OrderCompare(Order order, const char* a, const char* b);

struct SearchResult {
  bool found;
  int pos;  // index of the equal item, or the insertion point
};
// Binary search of str in items [0, end) of a list sorted in `order`.
[[nodiscard]] SearchResult BinarySearch(const NLIBCSzList* list, int end, const char* str,
                                        Order order);
// Linear search of items [begin, end) for an item equal to str under `order` (kNone: bytes);
// holes are skipped, a failed comparison counts as unequal. Index or -1.
[[nodiscard]] int LinearSearch(const NLIBCSzList* list, int begin, int end, const char* str,
                               Order order);

// A new empty list block of n bytes (n >= header size); null when n is out of range or the
// allocation fails. Records nothing.
[[nodiscard]] NLIBCSzList* NewBlock(int64_t n);
// A copy of list in a new block of n bytes holding only the live strings; the old block is
// left as it is. Null as NewBlock.
[[nodiscard]] NLIBCSzList* CopyToBlock(const NLIBCSzList* list, int64_t n);

// Stores a copy of str at pos (0 <= pos), ignoring the sort mode; a position beyond count fills
// the gap with holes. Grows the block as needed and updates *handle; str may point into the
// list itself. Returns pos, or -1 after recording 0x0200.
int InsertAt(NLIBCSzList** handle, int pos, const char* str);

// Removes the holes; each gives its pointer back to cbFree.
void Compact(NLIBCSzList* list);
// Sorts items [0, count) in `order` (not stable; safe with any comparison results).
void SortItems(NLIBCSzList* list, Order order);

}  // namespace oxn::szlist

namespace oxn::szhash {

inline constexpr int kInitialSlots = 31;
inline constexpr int64_t kHeaderSize = sizeof(NLIBCSzHash);
static_assert(sizeof(NLIBCSzHash) % alignof(NLIBCSzHashSlot) == 0);

[[nodiscard]] inline NLIBCSzHashSlot* Slots(NLIBCSzHash* hash) {
  return reinterpret_cast<NLIBCSzHashSlot*>(hash + 1);
}
[[nodiscard]] inline const NLIBCSzHashSlot* Slots(const NLIBCSzHash* hash) {
  return reinterpret_cast<const NLIBCSzHashSlot*>(hash + 1);
}

// h(key, n): the sum of the key's bytes in little-endian groups of four, modulo 2^32, modulo n.
[[nodiscard]] int HashIndex(const char* key, int nSlots);
// Slot holding key, or -1.
[[nodiscard]] int LookupSlot(const NLIBCSzHash* hash, const char* key);
// Slot for storing key: its own slot, or a free one on its probe path; -1 when the table is full.
[[nodiscard]] int SlotForKey(const NLIBCSzHash* hash, const char* key);
// A new empty, zero-filled table; null when the sizes are out of range or the allocation fails.
// Records nothing.
[[nodiscard]] NLIBCSzHash* NewTable(int64_t nSlots, int64_t capacity);

}  // namespace oxn::szhash
