// NLIBCSzHashEnumKey: counts the keys of a string hash and lists them in slot order.
#include "lib/core/strings/szlist_internal.h"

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
