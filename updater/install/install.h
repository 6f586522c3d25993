// Installation of the system archive and its companions on the target volume.
#pragma once

// Installs the system archive; writes progress records. 0 on success.
[[nodiscard]] int UPDTInstallSystemArchive();
// Removes what the installation put on the target volume.
void UPDTRemoveUpgradeFiles();
