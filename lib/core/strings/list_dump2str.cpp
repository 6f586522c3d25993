// NLIBCSzListDump2Str: joins the items of a string list into a caller's buffer.
#include <cstring>
#include <string_view>

#include "lib/core/error/error.h"
#include "lib/core/strings/szlist_internal.h"

int NLIBCSzListDump2Str(const NLIBCSzList* list, const char* sep, char* buf, int size) {
  if (list == nullptr || sep == nullptr || buf == nullptr || size <= 0) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    OXN_LOG("Parameter error");
    return -1;
  }
  std::memset(buf, 0, static_cast<size_t>(size));
  const std::string_view separator(sep);
  char* const* items = oxn::szlist::Items(list);
  size_t length = 0;
  for (int i = 0; i < list->count; ++i) {
    const std::string_view item(items[i]);
    const size_t piece = (i > 0 ? separator.size() : 0) + item.size();
    // The text and its NUL must fit; an item that does not fit is left out whole.
    if (length + piece >= static_cast<size_t>(size)) {
      NLIBC_ERR_SET(NLIBC_ERR_JOIN_SMALL);
      return -1;
    }
    if (i > 0) {
      std::memcpy(buf + length, separator.data(), separator.size());
      length += separator.size();
    }
    std::memcpy(buf + length, item.data(), item.size());
    length += item.size();
  }
  return static_cast<int>(length);
}
