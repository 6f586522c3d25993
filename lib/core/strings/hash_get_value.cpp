// NLIBCSzHashGetValue: the value stored for a key of a string hash.
#include "lib/core/strings/szlist_internal.h"

const char* NLIBCSzHashGetValue(const NLIBCSzHash* hash, const char* key) {
  if (hash == nullptr || key == nullptr) return nullptr;
  const int slot = oxn::szhash::LookupSlot(hash, key);
  return slot < 0 ? nullptr : oxn::szhash::Slots(hash)[slot].value;
}
