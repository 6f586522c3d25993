// NLIBCStrTok: splits a string into its non-empty tokens, appended to a string list.
#include <cstring>
#include <string_view>

#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/keyvalue/keyvalue_internal.h"

int NLIBCStrTok(const char* str, const char* delims, NLIBCSzList** list) {
  if (str == nullptr || delims == nullptr || list == nullptr || *list == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  oxn::kv::ByteBuf copy;
  if (!copy.Append(str)) {
    NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
    return -1;
  }
  char* cursor = copy.data();
  int appended = 0;
  while (const char* token = NLIBCStrNextToken(&cursor, delims)) {
    if (NLIBCSzListAppend(list, token) < 0) return -1;
    ++appended;
  }
  return appended;
}
