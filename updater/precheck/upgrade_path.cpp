// Upgrade-path check: plausibility of the versions, intermediate releases for old
// installations, and the build-number rule.
#include <cstdio>
#include <string>

#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "updater/precheck/precheck.h"
#include "updater/progress.h"

namespace {

constexpr int kLastBuildNeedingStep = 7320;

}  // namespace

const char* UpgradeSteppingStone(int oxnVersion, int buildnumber) {
  if (buildnumber > kLastBuildNeedingStep) return nullptr;
  if (oxnVersion <= 200) return "Please upgrade to OXN 2.1 first.";
  if (oxnVersion <= 402) return "Please upgrade to OXN 4.3 first.";
  if (oxnVersion <= 499) return "Please upgrade to OXN 5.0 first.";
  if (buildnumber <= 5564) return "Please upgrade to OXN 5.2-5565 first.";
  return "Please upgrade to OXN 6.0-7321 first.";
}

int CheckUpgradePath(const SYSTEM_VERSION_INFO* installed, const PATCH_VERSION_INFO* incoming, int networkInstall,
                     int onMountedRoot, int* code) {
  if (installed == nullptr || incoming == nullptr || code == nullptr) {
    OXN_LOG("bad parameters");
    return -1;
  }
  if (installed->majorversion <= 1 || incoming->majorversion <= 1) {
    OXN_LOG("orgMajorVersion=%d, patch version: %d", installed->majorversion, incoming->majorversion);
    *code = UPDT_ERR_UPGRADE_MAJOR;
    return -1;
  }

  if (networkInstall == 0 && installed->buildnumber <= kLastBuildNeedingStep) {
    OXN_LOG("orgOXNVersion=%d", installed->oxnVersion);
    const char* message = UpgradeSteppingStone(installed->oxnVersion, installed->buildnumber);
    if (NLIBCFileSetKeyValue(kMessagePath, "extramsg", message, "%s=\"%s\"\n") < 0) {
      OXN_LOG("Failed to NLIBCFileSetKeyValue[0x%04X %s:%d]", OXN_ERRSTATE);
    }
    *code = UPDT_ERR_UPGRADE_STEP;
    return -1;
  }

  OXN_LOG("orgBuildNumber = %d, newBuildNumber=%d", installed->buildnumber, incoming->buildnumber);
  const bool equalAllowed = networkInstall != 0 || onMountedRoot != 0;
  const bool refused = equalAllowed ? incoming->buildnumber < installed->buildnumber
                                    : incoming->buildnumber <= installed->buildnumber;
  if (refused) {
    *code = UPDT_ERR_UPGRADE_BUILD;
    return -1;
  }

  char text[1024];
  if (installed->productversion[0] != '\0') {
    std::snprintf(text, sizeof(text), "Upgrade from version %s.%d to version %s.%d", installed->productversion,
                  installed->buildnumber, incoming->productversion, incoming->buildnumber);
  } else {
    std::snprintf(text, sizeof(text), "Upgrade from version %d.%d.%d.%d to version %s.%d", installed->majorversion,
                  installed->minorversion, installed->buildphase, installed->buildnumber, incoming->productversion,
                  incoming->buildnumber);
  }
  UPDTLog(text);
  return 0;
}
