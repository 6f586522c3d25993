// The pre- and post-hook tables and their runner: build filter, one child process per hook,
// hard pre-hooks that stop the sequence.
#include "updater/hooks/hooks.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/proc/child_reaping.h"
#include "lib/core/proc/proc.h"
#include "vault/vault.h"

const HOOK_ENTRY g_preHookTable[] = {
    {0, PreHookVmClusterAnalyze, HOOK_TYPE_HARD},
    {0, PreHookHaUpdatePre, HOOK_TYPE_HARD},
    {0, PreHookHaPatchCheck, HOOK_TYPE_HARD},
    {0, PreHookHaCopyRemoteInfo, HOOK_TYPE_HARD},
    {23722, UpdateNimbPKIVaultKey, HOOK_TYPE_SOFT},
    {25000, PreHookSyncKpti, HOOK_TYPE_HARD},
    {0, nullptr, 0},
};

const HOOK_ENTRY g_postHookTable[] = {
    {0, PostHookVmClusterRollback, HOOK_TYPE_HARD},
    {0, nullptr, 0},
};

namespace {

constexpr const char* kInstalledVersion = "/etc.defaults/VERSION";

// The installed build number; 0 when it cannot be read, so that every row runs.
uint32_t InstalledBuild() {
  char text[16] = "";
  if (NLIBCFileGetKeyValue(kInstalledVersion, "buildnumber", text, sizeof text, 0) < 1) {
    OXN_LOG("Failed to get buildnum from %s", kInstalledVersion);
    text[0] = '\0';
  }
  uint32_t build = 0;
  const char* end = text + std::strlen(text);
  if (std::from_chars(text, end, build).ec != std::errc()) build = 0;
  return build;
}

}  // namespace

namespace oxn::hooks {

int RunHookTable(const HOOK_ENTRY* table, int kind, uint32_t installedBuild) {
  for (const HOOK_ENTRY* row = table; row->action != nullptr; ++row) {
    const int result = RunHookEntry(row, installedBuild);
    if (result == 0) continue;
    if (kind != HOOK_KIND_PRE) {
      OXN_LOG("post-hook of version %d failed, err=%d", static_cast<int>(row->buildNumber), result);
    } else if (row->type == HOOK_TYPE_HARD) {
      OXN_LOG("upgrade flow is interruptted by hard type pre-hook, err=%d", result);
      return result;
    }
  }
  return 0;
}

}  // namespace oxn::hooks

int RunHooks(int kind) {
  const int which = kind == HOOK_KIND_PRE ? HOOK_KIND_PRE : HOOK_KIND_POST;
  return oxn::hooks::RunHookTable(which == HOOK_KIND_PRE ? g_preHookTable : g_postHookTable, which,
                                  InstalledBuild());
}

bool HookRowSelected(const HOOK_ENTRY& entry, uint32_t installedBuild) {
  return entry.buildNumber == 0 || entry.buildNumber >= installedBuild;
}

int RunHookEntry(const HOOK_ENTRY* entry, uint32_t installedBuild) {
  if (entry == nullptr) {
    OXN_LOG("bad parameter");
    return -1;
  }
  if (entry->buildNumber != 0) {
    if (!HookRowSelected(*entry, installedBuild)) return 0;
    OXN_LOG("execute hook action for version: %d", static_cast<int>(entry->buildNumber));
  }
  const int result = RunHookAction(entry->action);
  if (result != 0) {
    OXN_LOG("failed to execute action: %d", static_cast<int>(entry->buildNumber));
    return result;
  }
  return 0;
}

int RunHookAction(int (*action)()) {
  if (action == nullptr) {
    OXN_LOG("bad parameter");
    return -1;
  }
  // A caller that ignores SIGCHLD would have the child reaped before its status is read.
  const oxn::ChildReapingSuspended reaping;
  const pid_t pid = NLIBCProcForkCloseIo();
  if (pid < 0) {
    OXN_LOG("fork failed");
    return -1;
  }
  if (pid == 0) _exit(action());  // no exit handlers, no stdio flush in the child
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    OXN_LOG("failed to wait for hook process %d: %m", static_cast<int>(pid));
    return -1;
  }
  if (!WIFEXITED(status)) {
    // A crashed hook did not do its work: never a success.
    OXN_LOG("hook process %d ended by signal %d", static_cast<int>(pid), WTERMSIG(status));
    return -1;
  }
  return WEXITSTATUS(status);
}
