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

namespace {

// The intermediate release an installation must reach first, with the user's sentence.
struct SteppingStone {
  const char* version;
  const char* message;
};

// Bands are checked from the oldest up. For example, oxnVersion 450 with build 6000 is past 200
// and 402 but within 499, so it gets "5.0"; oxnVersion 520 gets "5.2-5565" with build 5564 and
// "6.0-7321" with build 7000. Any build above kLastBuildNeedingStep gets nullptr.
const SteppingStone* FindSteppingStone(int oxnVersion, int buildnumber) {
  static constexpr SteppingStone kStones[] = {
      {"2.1", "Please upgrade to OXN 2.1 first."},
      {"4.3", "Please upgrade to OXN 4.3 first."},
      {"5.0", "Please upgrade to OXN 5.0 first."},
      {"5.2-5565", "Please upgrade to OXN 5.2-5565 first."},
      {"6.0-7321", "Please upgrade to OXN 6.0-7321 first."},
  };
  if (buildnumber > kLastBuildNeedingStep) return nullptr;
  if (oxnVersion <= 200) return &kStones[0];
  if (oxnVersion <= 402) return &kStones[1];
  if (oxnVersion <= 499) return &kStones[2];
  if (buildnumber <= 5564) return &kStones[3];
  return &kStones[4];
}

}  // namespace

// Both lookups go through FindSteppingStone, so the sentence and the version always come from the
// same table entry; nullptr means no intermediate release is needed.
const char* UpgradeSteppingStone(int oxnVersion, int buildnumber) {
  const SteppingStone* stone = FindSteppingStone(oxnVersion, buildnumber);
  return stone != nullptr ? stone->message : nullptr;
}

const char* UpgradeSteppingStoneVersion(int oxnVersion, int buildnumber) {
  const SteppingStone* stone = FindSteppingStone(oxnVersion, buildnumber);
  return stone != nullptr ? stone->version : nullptr;
}

// Checks run in a fixed order and the first failure returns: null inputs, major version,
// intermediate release, build number. Only a passing upgrade sets result to 0 and fills logLine;
// failures set code or badParameters and leave result as the verdict starts out.
UpgradePathVerdict EvaluateUpgradePath(const SYSTEM_VERSION_INFO* installed, const PATCH_VERSION_INFO* incoming,
                                       int networkInstall, int onMountedRoot) {
  UpgradePathVerdict verdict;
  if (installed == nullptr || incoming == nullptr) {
    OXN_LOG("bad parameters");
    verdict.badParameters = true;
    return verdict;
  }
  // A major version of 1 or lower on either side is refused before any build rule applies.
  if (installed->majorversion <= 1 || incoming->majorversion <= 1) {
    OXN_LOG("orgMajorVersion=%d, patch version: %d", installed->majorversion, incoming->majorversion);
    verdict.code = UPDT_ERR_UPGRADE_MAJOR;
    return verdict;
  }

  // A network install skips this rule. Otherwise every installed build up to 7320 is refused, and
  // since FindSteppingStone returns a stone for each such build, extramsg carries its sentence.
  if (networkInstall == 0 && installed->buildnumber <= kLastBuildNeedingStep) {
    OXN_LOG("orgOXNVersion=%d", installed->oxnVersion);
    const char* message = UpgradeSteppingStone(installed->oxnVersion, installed->buildnumber);
    verdict.extramsg = message != nullptr ? message : "";
    verdict.code = UPDT_ERR_UPGRADE_STEP;
    return verdict;
  }

  OXN_LOG("orgBuildNumber = %d, newBuildNumber=%d", installed->buildnumber, incoming->buildnumber);
  // The same build again passes only for a network install or a mounted root. Installed 8000 with
  // incoming 8000 passes there and is refused otherwise; incoming 7999 is refused in both cases.
  const bool equalAllowed = networkInstall != 0 || onMountedRoot != 0;
  const bool refused = equalAllowed ? incoming->buildnumber < installed->buildnumber
                                    : incoming->buildnumber <= installed->buildnumber;
  if (refused) {
    verdict.code = UPDT_ERR_UPGRADE_BUILD;
    return verdict;
  }

  // The line as the update log has always had it, cut to 1023 characters.
  char text[1024];
  // Without a product version string, the installed side is shown as its four numeric fields.
  if (installed->productversion[0] != '\0') {
    std::snprintf(text, sizeof(text), "Upgrade from version %s.%d to version %s.%d", installed->productversion,
                  installed->buildnumber, incoming->productversion, incoming->buildnumber);
  } else {
    std::snprintf(text, sizeof(text), "Upgrade from version %d.%d.%d.%d to version %s.%d", installed->majorversion,
                  installed->minorversion, installed->buildphase, installed->buildnumber, incoming->productversion,
                  incoming->buildnumber);
  }
  verdict.result = 0;
  verdict.logLine = text;
  return verdict;
}

// The message file gets the intermediate-release sentence whenever one is set, and the update log
// line is written only for a passing verdict.
void ApplyUpgradePathVerdict(const UpgradePathVerdict& verdict) {
  if (!verdict.extramsg.empty() &&
      NLIBCFileSetKeyValue(kMessagePath, "extramsg", verdict.extramsg.c_str(), "%s=\"%s\"\n") < 0) {
    OXN_LOG("Failed to NLIBCFileSetKeyValue[0x%04X %s:%d]", OXN_ERRSTATE);
  }
  if (verdict.result == 0) UPDTLog(verdict.logLine.c_str());
}

int CheckUpgradePath(const SYSTEM_VERSION_INFO* installed, const PATCH_VERSION_INFO* incoming, int networkInstall,
                     int onMountedRoot, int* code) {
  if (code == nullptr) {
    OXN_LOG("bad parameters");
    return -1;
  }
  const UpgradePathVerdict verdict = EvaluateUpgradePath(installed, incoming, networkInstall, onMountedRoot);
  if (verdict.badParameters) return -1;
  // *code is written only on failure; null parameters return -1 and leave it untouched.
  if (verdict.result != 0) *code = verdict.code;
  ApplyUpgradePathVerdict(verdict);
  return verdict.result;
}
