// The kernel-mitigation setting sync: the active node reads its setting through the local
// web-API tool and sets the same value on the passive peer through the cluster's web-API relay,
// then waits for the peer's answer file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/posix/fd.h"
#include "lib/core/proc/proc.h"
#include "lib/ha/ha.h"
#include "updater/hooks/ha_hooks.h"
#include "updater/hooks/hooks.h"

namespace {

constexpr size_t kMessageSize = 512;
constexpr size_t kNameSize = 1024;
constexpr int kResponseChecks = 42;
// The peer's answer is a short JSON text; a longer file is no valid answer and is not read whole.
constexpr size_t kResponseMax = 64 * 1024;
constexpr useconds_t kResponsePauseUs = 250 * 1000;

constexpr char kPackageInfo[] = "/var/packages/TwinGuard/INFO";
constexpr char kModelFile[] = "/etc.defaults/nimbinfo.conf";
constexpr char kWebApiTool[] = "/usr/nimb/bin/nimbwebapi";
constexpr char kApi[] = "NIMB.Core.Hardware.SpectreMeltdown";
constexpr char kSettingName[] = "enable_spectre_meltdown_mitigation";

struct PipeCloser {
  void operator()(FILE* stream) const { (void)NLIBCProcPclose(stream); }
};
using Pipe = std::unique_ptr<FILE, PipeCloser>;

using File = oxn::UniqueFile;

struct FreeText {
  void operator()(char* text) const { std::free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

bool PackageInstalled() {
  struct stat st{};
  return stat(kPackageInfo, &st) == 0;
}

// Only a regular file owned by root counts as the peer's answer, never one reached through a
// symbolic link.
bool ResponseReady(const char* path) {
  struct stat st{};
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0;
}

// Opens the peer's answer file (checked again on the open descriptor); null when it does not
// count.
File OpenResponse(const char* path) {
  if (!ResponseReady(path)) return nullptr;
  struct stat st{};
  oxn::UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) return nullptr;
  FILE* stream = fdopen(fd.get(), "r");
  if (stream != nullptr) (void)fd.release();
  return File(stream);
}

}  // namespace

int SetRemoteKpti(bool enable) {
  const bool package = PackageInstalled();
  const char* tool = package ? "/usr/local/bin/nimbha" : "/usr/nimb/nimbha/sbin/nimbha";
  const char* messenger = package ? "/usr/local/bin/crm_node" : "/usr/bin/crm_node";

  char peer[kNameSize] = "";
  {
    Pipe pipe(NLIBCProcPopen(tool, "r", "--remote-name"));
    if (!pipe || NLIBCProcFgets(peer, sizeof peer, pipe.get()) == nullptr || peer[0] == '\0' || peer[0] == '\n') {
      OXN_LOG("Failed to get remote host name");
      pipe.reset();
      OXN_LOG("Failed to get remote hostname");
      return 0;
    }
  }
  peer[std::strcspn(peer, "\r\n")] = '\0';

  char message[kMessageSize];
  if (FormatBounded(message, sizeof message,
                    "API_REQ %8d--exec api=%s method=set version=1 %s=%s", static_cast<int>(getpid()), kApi,
                    kSettingName, enable ? "true" : "false") < 0) {
    OXN_LOG("Buffer too small");
    return 0;
  }
  char response[kMessageSize];
  if (FormatBounded(response, sizeof response, "/tmp/ha/ha.webapi.return.%d", static_cast<int>(getpid())) < 0) {
    OXN_LOG("Buffer too small");
    return 0;
  }
  // An answer left over from an earlier run with the same process id must not count.
  if (unlink(response) != 0 && errno != ENOENT) OXN_LOG("Failed to remove %s: %m", response);

  if (NLIBCProcExeclQuiet(messenger, "--node", peer, "--mesg", message) < 0) {
    OXN_LOG("Command failure");
    return 0;
  }

  bool found = false;
  for (int check = 1; check <= kResponseChecks; ++check) {
    if (ResponseReady(response)) {
      found = true;
      break;
    }
    if (check < kResponseChecks) usleep(kResponsePauseUs);
  }
  if (!found) {
    OXN_LOG("No response: %s", response);
    return 0;
  }

  std::string text;
  {
    File file = OpenResponse(response);
    if (!file) {
      OXN_LOG("Can't open remote response file: %s", response);
      return 0;
    }
    // At most one byte more than an answer may have: enough to tell a longer file.
    text.resize(kResponseMax + 1);
    const size_t got = std::fread(text.data(), 1, text.size(), file.get());
    const bool failed = std::ferror(file.get()) != 0;
    file.reset();
    // The answer was read (or found unreadable): it is this run's, and goes.
    if (unlink(response) != 0 && errno != ENOENT) OXN_LOG("Failed to remove %s: %m", response);
    if (failed) {
      OXN_LOG("Can't read remote response: %s", response);
      return 0;
    }
    if (got > kResponseMax) {
      OXN_LOG("No valid answer: %s is longer than %zu bytes", response, kResponseMax);
      return 0;
    }
    text.resize(got);
  }
  if (!oxn::hooks::WebApiSucceeded(text.c_str())) {
    OXN_LOG("WebAPI failure: %s", response);
    return 0;
  }
  return 1;
}

int PreHookSyncKpti() {
  if (HAIsRunning() == 0 || HAIsRoleActive() == 0) return 0;
  OXN_LOG("Start synchronizing KPTI setting");
  if (HAHasPassiveServer() == 0) {
    OXN_LOG("Cluster without passive server, skip synchronizing KPTI setting");
    return 0;
  }
  if (NLIBCFileCheckKeyValue(kModelFile, "support_spectre_meltdown_mitigation", "yes", 0) != 1) {
    OXN_LOG("Do not support KPTI");
    return 0;
  }

  OXN_LOG("Retrieving KPTI setting");
  int setting = -1;
  {
    Pipe pipe(NLIBCProcPopen(kWebApiTool, "r", "--exec", "api=NIMB.Core.Hardware.SpectreMeltdown", "method=get",
                             "version=1"));
    if (!pipe) {
      OXN_LOG("Failed to get KPTI setting");
    } else {
      char* raw = nullptr;
      if (ReadAllFromStream(pipe.get(), &raw) == 0) {
        OXN_LOG("Failed to read process output");
      } else {
        const Text text(raw);
        setting = oxn::hooks::KptiSettingFromJson(text.get());
        if (setting < 0) OXN_LOG("Failed to check KPTI resposne");
      }
    }
  }
  if (setting < 0) {
    OXN_LOG("Failed to get local KPTI setting");
    return -1;
  }

  OXN_LOG("KPTI setting: %s", setting == 1 ? "enabled" : "disabled");
  OXN_LOG("Setting remote KPTI");
  if (SetRemoteKpti(setting == 1) == 0) {
    OXN_LOG("Failed to set remote KPTI");
    return -1;
  }
  OXN_LOG("Succeeded in synchronizing KPTI setting");
  return 0;
}
