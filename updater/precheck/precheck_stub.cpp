// Stand-ins for the space and compatibility prechecks (waiting for: "space checks and
// compatibility precheck").
#include "updater/stagestub/stage_stub.h"
#include "updater/precheck/precheck.h"

int CheckPackageSize(int, PATCH_VERSION_INFO*) { return oxn::StageStubInt("check_package_size", 0); }

int CheckPackageSizeFullVolume() { return oxn::StageStubInt("check_package_size_full_volume", 0); }
