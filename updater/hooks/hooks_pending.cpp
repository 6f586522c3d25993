// Stand-ins for the hooks of the pre-hook table that are not written yet (waiting for:
// "high-availability pre-hooks" and "kernel mitigation setting sync"). Each answers with its
// STAGE_STUBS value, 0 by default.
#include "updater/hooks/hooks.h"
#include "updater/stagestub/stage_stub.h"

int PreHookHaUpdatePre() { return oxn::StageStubInt("pre_hook_ha_update_pre", 0); }

int PreHookHaPatchCheck() { return oxn::StageStubInt("pre_hook_ha_patch_check", 0); }

int PreHookSyncKpti() { return oxn::StageStubInt("pre_hook_sync_kpti", 0); }
