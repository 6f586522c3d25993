// NIMBBootVerifyPatch: a boot directory (the mounted boot partition, or a recover patch) checked
// against its own checksum list.
#include "lib/core/cksum/cksum.h"
#include "lib/core/error/error.h"
#include "updater/bootmedia/bootmedia.h"

int NIMBBootVerifyPatch(const char* directory) {
  if (NIMBCksumVerify(directory) != 0) {
    oxn::LogWrite(LOG_ERR, "%s(%d): fail to copy checksum file.", "NIMBBootVerifyPatch", __LINE__);
    return -1;
  }
  return 0;
}
