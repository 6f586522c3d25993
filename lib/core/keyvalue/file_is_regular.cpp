// NLIBCFileIsRegular: whether a path names a regular file (links followed).
#include <sys/stat.h>

#include "lib/core/keyvalue/keyvalue.h"

int NLIBCFileIsRegular(const char* path) {
  if (path == nullptr) return 0;
  struct stat st;
  return (::stat(path, &st) == 0 && S_ISREG(st.st_mode)) ? 1 : 0;
}
