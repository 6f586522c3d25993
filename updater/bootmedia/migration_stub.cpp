// Stand-in for the backup of the boot files for system migration (waiting for: "system-migration
// backup").
#include "updater/bootmedia/bootmedia.h"
#include "updater/stagestub/stage_stub.h"

int UPDTBackupImageForMigration() { return oxn::StageStubInt("backup_image_for_migration", 0); }
