// Test helpers for the string containers: snapshots of a list or hash through the public header
// fields, and checks of the layout rules every block must keep.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/core/strings/szlist.h"

namespace szlist_test {

// Item texts of a list; holes read as "<hole>" so that they differ from empty strings.
inline std::vector<std::string> Items(const NLIBCSzList* list) {
  std::vector<std::string> out;
  for (int i = 0; i < list->count; ++i) {
    const char* s = NLIBCSzListGet(list, i);
    out.emplace_back(s == list->emptyStr ? "<hole>" : s);
  }
  return out;
}

inline std::vector<std::string> V(std::initializer_list<const char*> items) {
  return {items.begin(), items.end()};
}

inline const char* Base(const void* p) { return static_cast<const char*>(p); }

// The free gap lies between the item array and the lowest string; items point into the string
// area or at the shared empty string.
inline void ExpectListLayout(const NLIBCSzList* list) {
  const char* base = Base(list);
  const char* itemsEnd = base + sizeof(NLIBCSzList) + sizeof(char*) * list->count;
  EXPECT_GE(list->nAlloc, 512);
  EXPECT_GE(list->cbFree, 0);
  EXPECT_EQ(list->strStart - itemsEnd, list->cbFree);
  EXPECT_LE(list->strStart, base + list->nAlloc);
  EXPECT_EQ(*list->emptyStr, '\0');
  for (int i = 0; i < list->count; ++i) {
    const char* s = NLIBCSzListGet(list, i);
    if (s == list->emptyStr) continue;
    ASSERT_GE(s, list->strStart) << "item " << i;
    ASSERT_LT(s + std::strlen(s), base + list->nAlloc) << "item " << i;
  }
}

inline const NLIBCSzHashSlot* Slots(const NLIBCSzHash* hash) {
  return reinterpret_cast<const NLIBCSzHashSlot*>(hash + 1);
}

// Contents of a hash read slot by slot.
inline std::map<std::string, std::string> Contents(const NLIBCSzHash* hash) {
  std::map<std::string, std::string> out;
  for (int i = 0; i < hash->nSlots; ++i) {
    const NLIBCSzHashSlot& slot = Slots(hash)[i];
    if (slot.key != nullptr) out[slot.key] = slot.value;
  }
  return out;
}

// h(key, n) as the format defines it, written out independently for the checks.
inline int Home(const std::string& key, int n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < key.size(); ++i) {
    sum += static_cast<uint32_t>(static_cast<unsigned char>(key[i])) << (8 * (i % 4));
  }
  return static_cast<int>(sum % static_cast<uint32_t>(n));
}

// Slot counts follow 31, 119, 471, ...; the string area accounts for every byte handed out;
// every key is reachable from its home slot without crossing an empty slot.
inline void ExpectHashLayout(const NLIBCSzHash* hash) {
  int slots = 31;
  while (slots < hash->nSlots) slots = 4 * slots - 5;
  EXPECT_EQ(slots, hash->nSlots);
  const char* area = Base(Slots(hash) + hash->nSlots);
  EXPECT_EQ(hash->next - area, hash->capacity - hash->cbFree);
  EXPECT_GE(hash->cbFree, 0);
  int used = 0;
  for (int i = 0; i < hash->nSlots; ++i) {
    const NLIBCSzHashSlot& slot = Slots(hash)[i];
    if (slot.key == nullptr) continue;
    ++used;
    ASSERT_GE(slot.key, area);
    ASSERT_LT(slot.value, hash->next);
    for (int j = Home(slot.key, hash->nSlots); j != i; j = (j + 1) % hash->nSlots) {
      const NLIBCSzHashSlot& on = Slots(hash)[j];
      ASSERT_FALSE(on.key == nullptr && on.value == nullptr)
          << "empty slot " << j << " on the probe path of '" << slot.key << "' at " << i;
    }
  }
  EXPECT_EQ(used, hash->count);
}

}  // namespace szlist_test
