// NIMBCksumVerify: verifies a directory against its checksum list, trailer optional.
#include "lib/core/cksum/cksum.h"

int NIMBCksumVerify(const char* directory) {
  if (directory == nullptr || directory[0] == '\0') return NIMB_CKSUM_ERR_NO_DIR;
  return NIMBCksumCheckDir(directory, 0);
}
