// NLIBCFileTouch: makes sure an (empty) marker file exists.
#include <fcntl.h>

#include "lib/core/conf/conf.h"
#include "lib/core/error/error.h"
#include "lib/core/posix/fd.h"
#include "lib/core/keyvalue/keyvalue.h"

int NLIBCFileTouch(const char* path) {
  if (path == nullptr) {
    OXN_LOG("Bad parameters");
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  if (NLIBCFileIsRegular(path)) return 0;  // already there: its times stay as they are
  // Marker files live in shared directories such as /tmp: a symbolic link planted at the path
  // is not followed, and a FIFO does not block the call. An existing file is not truncated.
  const oxn::UniqueFd fd(
      ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) {
    OXN_LOG("file exist: %s, errno=%m", path);
    return -1;
  }
  return 0;
}
