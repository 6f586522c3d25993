// Stand-in for the high-availability status (waiting for: "high-availability status library").
#include "updater/stagestub/stage_stub.h"
#include "lib/ha/ha.h"

int HAIsRunning() { return oxn::StageStubInt("ha_is_running", 0); }
