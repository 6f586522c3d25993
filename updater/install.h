// Installation of the system archive and its companions on the target volume, and the
// post-update actions.
#pragma once

// Installs the system archive; writes progress records. 0 on success.
[[nodiscard]] int UPDTInstallSystemArchive();
// Removes what the installation put on the target volume.
void UPDTRemoveUpgradeFiles();
// Database dump for old installations; never fails the run.
void UPDTDumpPgsql();
// Resets the service reason after a failed run; never fails the run.
void UPDTResetServiceReason();
