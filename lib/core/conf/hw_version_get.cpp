// NIMBHWVersionGet: the hardware version line of the appliance kernel.
#include <cstring>

#include "lib/core/conf/conf.h"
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
