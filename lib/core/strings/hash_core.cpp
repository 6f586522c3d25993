// Shared internals of the string hash: the hash function, the probing rules and table creation.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/core/strings/szlist_internal.h"

namespace oxn::szhash {

int HashIndex(const char* key, int nSlots) {
  const auto* p = reinterpret_cast<const unsigned char*>(key);
  const size_t len = std::strlen(key);
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    sum += static_cast<uint32_t>(p[i]) | static_cast<uint32_t>(p[i + 1]) << 8 |
           static_cast<uint32_t>(p[i + 2]) << 16 | static_cast<uint32_t>(p[i + 3]) << 24;
  }
  // A last group of one to three bytes is padded with zero bytes.
  uint32_t tail = 0;
  for (size_t shift = 0; i < len; ++i, shift += 8) tail |= static_cast<uint32_t>(p[i]) << shift;
  sum += tail;
  return static_cast<int>(sum % static_cast<uint32_t>(nSlots));
}

int LookupSlot(const NLIBCSzHash* hash, const char* key) {
  const NLIBCSzHashSlot* slots = Slots(hash);
  const int home = HashIndex(key, hash->nSlots);
  int i = home;
  do {
    const NLIBCSzHashSlot& slot = slots[i];
    if (slot.key != nullptr) {
      if (std::strcmp(slot.key, key) == 0) return i;
    } else if (slot.value == nullptr) {
      return -1;  // empty: the key is absent
    }
    i = (i + 1) % hash->nSlots;
  } while (i != home);
  return -1;
}

int SlotForKey(const NLIBCSzHash* hash, const char* key) {
  const NLIBCSzHashSlot* slots = Slots(hash);
  const int home = HashIndex(key, hash->nSlots);
  const NLIBCSzHashSlot& first = slots[home];
  if (first.key == nullptr ? first.value == nullptr : std::strcmp(first.key, key) == 0) {
    return home;
  }
  // Probe on, remembering the first slot after home without a key (empty or deleted).
  int remembered = -1;
  for (int i = (home + 1) % hash->nSlots; i != home; i = (i + 1) % hash->nSlots) {
    const NLIBCSzHashSlot& slot = slots[i];
    if (slot.key != nullptr) {
      if (std::strcmp(slot.key, key) == 0) return i;
      continue;
    }
    if (remembered < 0) remembered = i;
    if (slot.value == nullptr) break;  // empty: the key is not further on
  }
  return remembered;
}

NLIBCSzHash* NewTable(int64_t nSlots, int64_t capacity) {
  if (nSlots <= 0 || nSlots > INT32_MAX || capacity < 0 || capacity > INT32_MAX) return nullptr;
  const size_t size = static_cast<size_t>(kHeaderSize) +
                      static_cast<size_t>(nSlots) * sizeof(NLIBCSzHashSlot) +
                      static_cast<size_t>(capacity);
  auto* hash = static_cast<NLIBCSzHash*>(std::calloc(1, size));
  if (hash == nullptr) return nullptr;
  hash->capacity = static_cast<int32_t>(capacity);
  hash->cbFree = static_cast<int32_t>(capacity);
  hash->nSlots = static_cast<int32_t>(nSlots);
  hash->count = 0;
  hash->next = reinterpret_cast<char*>(Slots(hash) + nSlots);
  return hash;
}

}  // namespace oxn::szhash
