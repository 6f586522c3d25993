// The factory partition (boot partition 1): the per-model decision whether it needs an update
// (no model does), and the copy of the archive's ram disk, kernel and loader configuration that a
// group update asks for with ".update_nimbboot1".
#include <syslog.h>

#include <string>

#include "lib/core/bootlock/boot_lock.h"
#include "lib/core/conf/conf.h"
#include "lib/core/error/error.h"
#include "lib/core/proc/proc.h"
#include "updater/bootmedia/bootmedia.h"

namespace {

constexpr int kSpecialAttempts = 5;
constexpr int kCopyFlags = 0xAB;  // quiet, locks closed, clean environment, own session, nice reset

struct FactoryFile {
  const char* source;  // in the update directory
  const char* target;  // below the mount point
};
constexpr FactoryFile kFactoryFiles[] = {
    {"rd.gz", "rd.gz"},
    {"zImage", "zImage"},
    {"grub.conf", "EFI/boot/grub.conf"},
};

void LockFactoryPartition() {
  if (NIMBBoot1Umount() != 0) OXN_LOG("Failed to unlock factory partition");
}

// One attempt: mount boot partition 1 and copy the three files. Leaves the partition locked.
bool CopyToFactoryPartition() {
  if (NIMBBoot1Mount() != 0) {
    OXN_LOG("Failed to mount factory partition");
    return false;  // the failed mount released the lock itself
  }
  for (const FactoryFile& file : kFactoryFiles) {
    const std::string target = std::string(kBootMountPoint) + "/" + file.target;
    if (NLIBCProcExecl("/bin/cp", kCopyFlags, "-af", file.source, target.c_str()) != 0) {
      OXN_LOG("Failed to update %s on nimbboot1", file.source);
      LockFactoryPartition();
      return false;
    }
  }
  LockFactoryPartition();
  return true;
}

}  // namespace

int UPDTFactoryUpdate() {
  char model[32] = "";
  if (NIMBHWVersionGet(model, sizeof(model)) != 0) {
    OXN_LOG("Failed to get HW version");
  } else {
    OXN_LOG("This model %s needs no factory upgrade", model);
  }
  // Nothing was mounted: the release leaves a lock that another program holds alone.
  LockFactoryPartition();
  return 0;
}

int UPDTFactorySpecialUpdate() {
  for (int attempt = 0; attempt < kSpecialAttempts; ++attempt) {
    if (CopyToFactoryPartition()) return 0;
    OXN_LOGP(LOG_INFO, "failed to specially update factory partition, retry %d", attempt);
  }
  OXN_LOG("fail to specially upgrade factory partition");
  return -1;
}
