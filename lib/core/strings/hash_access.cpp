// String hash life cycle and access: allocation, freeing, reading a value, enumerating and removing
// keys.
#include <algorithm>
#include <cstdlib>

#include "lib/core/error/error.h"
#include "lib/core/strings/szlist.h"
#include "lib/core/strings/szlist_internal.h"

// The table always starts with kInitialSlots slots. size only sets the string area's byte
// capacity, raised to kMinSize. On allocation failure it returns null with NOMEM recorded.
NLIBCSzHash* NLIBCSzHashAlloc(int size) {
  NLIBCSzHash* hash =
      oxn::szhash::NewTable(oxn::szhash::kInitialSlots, std::max(size, oxn::szlist::kMinSize));
  if (hash == nullptr) NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
  return hash;
}

// The header, slots and strings share one block, so one free releases them all and any pointer
// from GetValue becomes invalid.
void NLIBCSzHashFree(NLIBCSzHash* hash) { std::free(hash); }

// The returned pointer points into the table's string area and is valid until a set that rebuilds
// the table or a free. It is null for null arguments or an absent key.
const char* NLIBCSzHashGetValue(const NLIBCSzHash* hash, const char* key) {
  if (hash == nullptr || key == nullptr) return nullptr;
  const int slot = oxn::szhash::LookupSlot(hash, key);
  return slot < 0 ? nullptr : oxn::szhash::Slots(hash)[slot].value;
}

// Keys are appended in slot order, not insertion order. An empty table returns 0 without touching
// list. On an append failure it returns -1, and the keys already appended stay in the list.
int NLIBCSzHashEnumKey(const NLIBCSzHash* hash, NLIBCSzList** list) {
  if (hash == nullptr) return -1;
  if (hash->count == 0) return 0;
  if (list != nullptr) {
    const NLIBCSzHashSlot* slots = oxn::szhash::Slots(hash);
    for (int i = 0; i < hash->nSlots; ++i) {
      if (slots[i].key != nullptr && NLIBCSzListAppend(list, slots[i].key) < 0) return -1;
    }
  }
  return hash->count;
}

// The returned value still lies in the table's string area. Its pointer stays non-null so that
// LookupSlot probes past the slot instead of stopping there.
const char* NLIBCSzHashRemoveKey(NLIBCSzHash* hash, const char* key) {
  if (hash == nullptr || key == nullptr) return nullptr;
  const int index = oxn::szhash::LookupSlot(hash, key);
  if (index < 0) return nullptr;
  NLIBCSzHashSlot& slot = oxn::szhash::Slots(hash)[index];
  slot.key = nullptr;  // the value pointer stays behind: the slot now reads as deleted
  --hash->count;
  return slot.value;
}
