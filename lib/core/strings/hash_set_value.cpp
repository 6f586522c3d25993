// NLIBCSzHashSetValue: stores a key and its value in a string hash, growing it when needed.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/core/error/error.h"
#include "lib/core/strings/szlist_internal.h"

namespace {

using oxn::szhash::NewTable;
using oxn::szhash::SlotForKey;
using oxn::szhash::Slots;

// Copies size bytes to the table's next free byte of the string area; returns where they went.
char* Store(NLIBCSzHash* hash, const char* bytes, size_t size) {
  char* at = hash->next;
  std::memcpy(at, bytes, size);
  hash->next += size;
  hash->cbFree -= static_cast<int32_t>(size);
  return at;
}

// A copy of hash with nSlots slots and the given capacity: every used slot, in slot order, is
// stored as a new key. Null when the table cannot be made.
NLIBCSzHash* Rebuild(const NLIBCSzHash* hash, int64_t nSlots, int64_t capacity) {
  NLIBCSzHash* table = NewTable(nSlots, capacity);
  if (table == nullptr) return nullptr;
  const NLIBCSzHashSlot* old = Slots(hash);
  for (int i = 0; i < hash->nSlots; ++i) {
    if (old[i].key == nullptr) continue;
    const int index = SlotForKey(table, old[i].key);
    if (index < 0) {  // cannot happen: the new table has at least as many slots
      std::free(table);
      return nullptr;
    }
    NLIBCSzHashSlot& slot = Slots(table)[index];
    slot.key = Store(table, old[i].key, std::strlen(old[i].key) + 1);
    slot.value = Store(table, old[i].value, std::strlen(old[i].value) + 1);
    ++table->count;
  }
  return table;
}

// Makes room for n more bytes. Returns hash itself when it suffices, else a rebuilt table (the
// old one is left for the caller to free); null after recording 0x0200.
NLIBCSzHash* MakeRoom(NLIBCSzHash* hash, int64_t n) {
  const float freeRatio =
      static_cast<float>(hash->nSlots - hash->count) / static_cast<float>(hash->nSlots);
  const int64_t nSlots =
      freeRatio < 0.25f ? 4 * static_cast<int64_t>(hash->nSlots) - 5 : hash->nSlots;
  NLIBCSzHash* table = nullptr;
  if (hash->cbFree > n) {
    if (nSlots == hash->nSlots) return hash;
    table = Rebuild(hash, nSlots, hash->capacity);
  } else {
    // The string area grows by the average entry size for every free slot, plus the request.
    const int64_t average = hash->count != 0 ? hash->capacity / hash->count : n;
    const int64_t capacity = hash->capacity + average * (hash->nSlots - hash->count) + n;
    table = Rebuild(hash, nSlots, capacity);
  }
  if (table == nullptr) NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
  return table;
}

}  // namespace

int NLIBCSzHashSetValue(NLIBCSzHash** handle, const char* key, const char* value) {
  if (handle == nullptr || *handle == nullptr || key == nullptr || value == nullptr) return -1;
  NLIBCSzHash* hash = *handle;
  int index = SlotForKey(hash, key);
  if (index < 0) return -1;

  const size_t keySize = std::strlen(key) + 1;
  const size_t valueSize = std::strlen(value) + 1;
  const bool existing = Slots(hash)[index].key != nullptr;
  if (existing) {
    char* stored = Slots(hash)[index].value;
    if (valueSize <= std::strlen(stored) + 1) {
      std::memmove(stored, value, valueSize);  // value may overlap the stored bytes
      return index;
    }
  }

  const int64_t need = static_cast<int64_t>(valueSize) + (existing ? 0 : keySize);
  if (need > INT32_MAX) {
    NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
    return -1;
  }
  NLIBCSzHash* table = MakeRoom(hash, need);
  if (table == nullptr) return -1;
  if (table != hash) {
    index = SlotForKey(table, key);
    if (index < 0) {
      std::free(table);
      return -1;
    }
  }

  // key and value may point into the old table: it is freed only after they are copied.
  NLIBCSzHashSlot& slot = Slots(table)[index];
  if (slot.key == nullptr) {
    slot.key = Store(table, key, keySize);
    ++table->count;
  }
  slot.value = Store(table, value, valueSize);
  if (table != hash) {
    std::free(hash);
    *handle = table;
  }
  return index;
}
