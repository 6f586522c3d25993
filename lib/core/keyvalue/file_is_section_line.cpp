// NLIBCFileIsSectionLine: whether a line is a section header "[name]".
#include <cstddef>

#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/keyvalue/keyvalue_internal.h"

int NLIBCFileIsSectionLine(const char* line, int length) {
  if (line == nullptr || length < 0) return 0;
  return oxn::kv::IsSectionHeader({line, static_cast<size_t>(length)}) ? 1 : 0;
}
