// System information: the hardware version, the system disk device path, and empty marker files.
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "lib/core/conf/conf.h"
#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/posix/fd.h"
#include "lib/core/proc/proc.h"

int NIMBHWVersionGet(char* buf, int size) {
  if (buf == nullptr) return -1;
  const oxn::UniqueFile fp(std::fopen("/proc/sys/kernel/nimb_hw_version", "re"));
  if (!fp) return -1;
  if (size > 0) std::memset(buf, 0, static_cast<size_t>(size));
  if (NLIBCProcFgets(buf, size, fp.get()) == nullptr) return -1;
  // Build variants carry a "-j..." suffix; the version is the text before it.
  if (char* suffix = std::strstr(buf, "-j"); suffix != nullptr) *suffix = '\0';
  return 0;
}

int NIMBDiskSysDevicePathGet(char* buf, int size) {
  const bool raid = NLIBCConfSupportRaid() == 1;
  if (buf == nullptr || size <= 0) {
    OXN_LOG("out put szDevPath can not be NULL and path length can't be zero");
    return -1;
  }
  // The caller's buffer bounds the result: the path is cut to its size.
  if (raid) {
    std::snprintf(buf, static_cast<size_t>(size), "%s", "/dev/md0");
  } else {
    std::snprintf(buf, static_cast<size_t>(size), "%s/%sa1", "/dev", "sd");
  }
  return 0;
}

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
