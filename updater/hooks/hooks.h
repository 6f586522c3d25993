// Upgrade hooks: the constant pre- and post-hook tables, their runner, and the hooks of the
// tables. Each hook runs in a child process of its own; its result is the child's exit status.
#pragma once

#include <cstdint>

// One row of a hook table. A table ends with a row whose action is null.
struct HOOK_ENTRY {
  uint32_t buildNumber;  // 0: always; else only when the installed build is <= this value
  int (*action)();       // the hook
  int type;              // HOOK_TYPE_SOFT or HOOK_TYPE_HARD (pre-hooks only)
};

enum : int {
  HOOK_TYPE_SOFT = 1,  // a failure is logged and the sequence goes on
  HOOK_TYPE_HARD = 2,  // a failure stops the pre-hook sequence
};

enum : int { HOOK_KIND_POST = 0, HOOK_KIND_PRE = 1 };

extern const HOOK_ENTRY g_preHookTable[];
extern const HOOK_ENTRY g_postHookTable[];

// Runs the pre-hook table (kind 1) or the post-hook table (any other kind), filtered by the
// installed build number. 0, or for pre-hooks the result of the first hard hook that failed.
[[nodiscard]] int RunHooks(int kind);

// The build filter: whether a row runs on an installed build (its threshold 0, or at least the build).
[[nodiscard]] bool HookRowSelected(const HOOK_ENTRY& entry, uint32_t installedBuild);

// Runs one row if the build filter lets it: 0 when skipped or successful, else the action's
// result; -1 for a missing row.
[[nodiscard]] int RunHookEntry(const HOOK_ENTRY* entry, uint32_t installedBuild);

// Runs action in a child process whose standard streams are on "/dev/null" and returns its
// exit status; -1 when the child cannot be started or waited for, or was ended by a signal.
[[nodiscard]] int RunHookAction(int (*action)());

// Hooks of the tables.
int PreHookVmClusterAnalyze();   // prepares a virtual-machine cluster (56, 57, 58 on refusal)
int PreHookHaUpdatePre();        // high-availability update preparation
int PreHookHaPatchCheck();       // high-availability patch check
int PreHookHaCopyRemoteInfo();   // keeps the peer's disk information; never fails
int PreHookSyncKpti();           // carries the kernel-mitigation setting to the passive server
int PostHookVmClusterRollback(); // rolls the virtual-machine cluster preparation back

namespace oxn::hooks {

// The runner over any table (RunHooks with the installed build already read); for tests.
[[nodiscard]] int RunHookTable(const HOOK_ENTRY* table, int kind, uint32_t installedBuild);

}  // namespace oxn::hooks
