// Stand-ins for the archive installation and the post-update actions (waiting for: "system
// archive installation", "post-update actions").
#include "lib/core/stage_stub.h"
#include "updater/install.h"
#include "updater/progress.h"

int UPDTInstallSystemArchive() {
  const int result = oxn::StageStubInt("install_system_archive", 0);
  if (result == 0) UPDTProgressSet('C', 70);
  return result;
}

void UPDTRemoveUpgradeFiles() {}

void UPDTDumpPgsql() {}

void UPDTResetServiceReason() {}
