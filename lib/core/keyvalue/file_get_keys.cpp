// NLIBCFileGetKeys: reads many keys of a key-value file into a string hash.
#include <fcntl.h>

#include <cstring>

#include "lib/core/error/error.h"
#include "lib/core/posix/fd.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/keyvalue/keyvalue_internal.h"
#include "lib/core/keyvalue/safe_file.h"

namespace {

// Index of the item of list equal to str byte for byte, whatever the list's sort mode; -1.
[[nodiscard]] int FindExact(const NLIBCSzList* list, const char* str) {
  for (int i = 0; i < list->count; ++i) {
    const char* item = NLIBCSzListGet(list, i);
    if (item != nullptr && std::strcmp(item, str) == 0) return i;
  }
  return -1;
}

}  // namespace

int NLIBCFileGetKeys(const char* path, const NLIBCSzList* wanted, NLIBCSzHash** hash,
                     const char* separators) {
  if (path == nullptr || hash == nullptr || *hash == nullptr || separators == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  oxn::SzListOwner work(NLIBCSzListAlloc(512));
  if (!work) {
    NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
    return -1;
  }
  oxn::UniqueFd fd = oxn::OpenForReading(path);
  if (!fd) {
    NLIBC_ERR_SET(NLIBC_ERR_OPEN);
    return -1;
  }
  if (wanted != nullptr && NLIBCSzListOr(work.handle(), wanted, 0) == nullptr) {
    OXN_LOG("NLIBCSzListOr() failed!! nimberr=[0x%04X]", NLIBCErrorGetCode());
    return -1;
  }
  const bool only_wanted = work->count > 0;

  oxn::kv::LineReader reader(fd.get());
  oxn::kv::ByteBuf line;
  bool newline = false;
  // A read error ends the read quietly with what was found.
  for (;;) {
    const int r = oxn::kv::ReadWholeLine(reader, &line, &newline);
    if (r == -2) {
      NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
      return -1;
    }
    if (r <= 0) break;
    char* text = line.data();
    if (text == nullptr || text[0] == ';' || text[0] == '#') continue;
    // The key is the first non-empty token; the value is everything after the separator that
    // ends it. A line with nothing after that separator carries no value.
    char* cursor = text;
    char* raw_key = NLIBCStrNextToken(&cursor, separators);
    if (raw_key == nullptr || cursor == nullptr || *cursor == '\0') continue;
    char* raw_value = cursor;
    NLIBCStrTrimSpace(raw_key, nullptr);
    NLIBCStrTrimSpace(raw_value, nullptr);
    if (*raw_key == '\0') continue;

    if (!only_wanted) {
      (void)NLIBCSzHashSetValue(hash, raw_key, raw_value);  // the last line of a key wins
      continue;
    }
    const int index = FindExact(work.get(), raw_key);
    if (index < 0) continue;
    (void)NLIBCSzHashSetValue(hash, raw_key, raw_value);  // the first line of a key wins
    (void)NLIBCSzListRemove(work.get(), index);
    if (work->count == 0) break;
  }
  return (*hash)->count;
}
