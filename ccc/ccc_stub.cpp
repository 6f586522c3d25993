// Stand-ins for the virtual-machine cluster module (waiting for: "virtual-machine cluster
// coordination").
#include "ccc/ccc.h"
#include "updater/stagestub/stage_stub.h"

int CccIsConfigured() { return oxn::StageStubInt("ccc_is_configured", 0); }

int CccUpgradePrepare() { return oxn::StageStubInt("ccc_upgrade_prepare", 0); }
