// NIMBDiskSysDevicePathGet: device path of the installed system's root partition.
#include <cstdio>

#include "lib/core/conf/conf.h"
#include "lib/core/error/error.h"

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
