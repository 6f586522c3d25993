// Stand-in for the hook runner (waiting for: "hook tables and runner").
#include "updater/stagestub/stage_stub.h"
#include "updater/hooks/hooks.h"

int RunHooks(int kind) { return oxn::StageStubInt(kind == 1 ? "run_hooks_pre" : "run_hooks_post", 0); }
