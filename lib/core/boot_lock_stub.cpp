// Stand-ins for the boot-device lock and mount (waiting for: "boot-device lock and mount").
#include "lib/core/boot_lock.h"
#include "lib/core/stage_stub.h"

int NIMBBoot2Mount() { return oxn::StageStubInt("boot2_mount", 0); }

int NIMBBoot2Umount() { return oxn::StageStubInt("boot2_umount", 0); }
