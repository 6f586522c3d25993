// NIMBFSInfoGet and NIMBFSInfoFree: the filesystem mounted at one path.
#include <cstdlib>

#include "lib/core/error/error.h"
#include "lib/storage/fs/fs.h"

int NIMBFSInfoGet(const char* path, FS_INFO** out) {
  if (path == nullptr || out == nullptr) {
    OXN_LOG("bad parameter");
    return -1;
  }
  oxn::SzListOwner list(NLIBCSzListAlloc(1024));
  if (!list.get() || NLIBCSzListAppend(list.handle(), path) < 0) return -1;
  FS_INFO** slots = nullptr;
  const int result = FSInfoGetAll(list.get(), &slots);
  if (slots == nullptr) {
    OXN_LOG("FSInfoGetAll(): rgpFSInfo is NULL");
  } else {
    *out = slots[0];
    std::free(slots);
  }
  return result;
}

void NIMBFSInfoFree(FS_INFO* info) { std::free(info); }
