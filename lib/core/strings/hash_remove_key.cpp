// NLIBCSzHashRemoveKey: removes a key from a string hash, leaving a deleted-slot marker.
#include "lib/core/strings/szlist_internal.h"

const char* NLIBCSzHashRemoveKey(NLIBCSzHash* hash, const char* key) {
  if (hash == nullptr || key == nullptr) return nullptr;
  const int index = oxn::szhash::LookupSlot(hash, key);
  if (index < 0) return nullptr;
  NLIBCSzHashSlot& slot = oxn::szhash::Slots(hash)[index];
  slot.key = nullptr;  // the value pointer stays behind: the slot now reads as deleted
  --hash->count;
  return slot.value;
}
