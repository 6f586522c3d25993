// Stand-ins for the archive installation (waiting for: "system archive installation").
#include "updater/install/install.h"
#include "updater/progress.h"
#include "updater/stagestub/stage_stub.h"

int UPDTInstallSystemArchive() {
  const int result = oxn::StageStubInt("install_system_archive", 0);
  if (result == 0) UPDTProgressSet('C', 70);
  return result;
}

void UPDTRemoveUpgradeFiles() {}
