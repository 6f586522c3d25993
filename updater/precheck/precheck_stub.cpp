// Stand-in for the compatibility precheck (waiting for: "compatibility precheck").
#include "updater/stagestub/stage_stub.h"
#include "updater/precheck/precheck.h"

int CheckPackageSizeFullVolume() { return oxn::StageStubInt("check_package_size_full_volume", 0); }
