// The compatibility precheck of the pre-check mode (-p): CheckPackageSizeFullVolume runs the
// blocking checks in a fixed order (virtual-machine cluster, installed version, iSCSI LUNs on
// full volumes, directory server and packages on a high-availability cluster, disaster
// recovery), the first refusal ending the run, and then gathers the warnings the user may accept
// (packages, data volume room, Quire suite, virtual-machine cluster). Its answer goes to the
// reason file as catalogue texts with fixed HTML wrapping.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ccc/ccc.h"
#include "lib/core/conf/conf.h"
#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/posix/root_file.h"
#include "lib/core/proc/proc.h"
#include "lib/core/strings/szlist.h"
#include "lib/ha/ha.h"
#include "lib/storage/fs/fs.h"
#include "lib/storage/service/service.h"
#include "lib/storage/volume/volume.h"
#include "updater/driver_state.h"
#include "updater/precheck/compat_text.h"
#include "updater/precheck/precheck.h"
#include "updater/version.h"

namespace {

using oxn::compat::Catalogue;
using oxn::compat::CutToBuffer;
using oxn::compat::kLongTextSize;
using oxn::compat::kNoteSize;
using oxn::compat::kTextSize;
using oxn::compat::ReasonFile;
using oxn::compat::RenderWithArgument;

constexpr int kShowReason = 62;  // the user interface must show the reason file
constexpr uint64_t kLunCheckFreeBytes = 104857600;  // volumes with at most this much free are checked
constexpr int kLastBuildLdapOnCluster = 15016;
constexpr size_t kPathSize = 1024;
constexpr size_t kListTextSize = 2048;
constexpr size_t kVolumePathMax = 31;
constexpr const char* kSelf = "CheckPackageSizeFullVolume";
constexpr const char* kPackageTool = "/usr/nimb/bin/nimbpkg";
constexpr const char* kSkipDrMarker = "/tmp/.skip_dr_upgrade_check";
constexpr const char* kQuireInfo = "/var/packages/Tabulo/INFO";
constexpr const char* kFileSyncInfo = "/var/packages/SkyDepot/INFO";

struct Package {
  const char* id;
  const char* name;  // as the user sees it
};

// Packages that do not work with the new system, and packages it no longer supports.
constexpr Package kIncompatiblePackages[] = {{"MarvelCrate", "MarvelCrate"}, {"Nubilo", "Nubilo"}};
constexpr Package kNeverSupportedPackages[] = {
    {"Bellwire", "Bellwire"},     {"Traffiq", "Traffiq"},         {"PastKeeper", "Past Keeper"},
    {"Cumulo", "Cumulo Sync"},    {"GateSentry", "Gate Sentry"},
};
// Packages that a high-availability cluster cannot carry.
constexpr const char* kClusterConflictPackages[] = {"Broadmere"};

using VolInfoOwner = oxn::ContainerOwner<VOL_INFO, NIMBVolInfoListFree>;
using VolTabOwner = oxn::ContainerOwner<VOL_TAB_ROW, NIMBVolTabListFree>;

// The internal and expansion-unit volumes of the volume table, in the order of the volume list
// (by volume number, table order among equal numbers). Unlike the volume list, a row that the
// list cannot take (a mount point that is no volume path or does not fit) is logged and
// skipped, so that it hides no other volume. Nothing when the table cannot be read.
std::optional<std::vector<VOL_INFO>> TableVolumes() {
  int mask = VOL_LOC_MASK_LOCAL;
  const VOL_TAB_FILTER filter{NIMBVolTabLocationFilter, &mask};
  VOL_TAB_ROW* head = nullptr;
  if (NIMBVolumeTableEnum(&head, &filter) != 0) return std::nullopt;
  const VolTabOwner rows(head);
  std::vector<VOL_INFO> volumes;
  for (const VOL_TAB_ROW* row = rows.get(); row != nullptr; row = row->pNext) {
    VOL_TAB_ROW alone = *row;
    alone.pNext = nullptr;
    VOL_INFO* built = nullptr;
    if (NIMBVolInfoListGetByVolTab(&built, &alone, 0, 0) != 0) {
      OXN_LOG("Volume table row of [%s] not checked for iSCSI LUNs", row->szMountPoint);
      continue;
    }
    const VolInfoOwner owner(built);
    for (const VOL_INFO* v = built; v != nullptr; v = v->pNext) {
      volumes.push_back(*v);
      volumes.back().pNext = nullptr;
    }
  }
  // The rows come last line first.
  std::reverse(volumes.begin(), volumes.end());
  std::stable_sort(volumes.begin(), volumes.end(),
                   [](const VOL_INFO& a, const VOL_INFO& b) { return a.volNum < b.volNum; });
  return volumes;
}

bool Exists(const char* path) { return ::access(path, F_OK) == 0; }

// Evaluates into a findings object: what goes into the reason file, in order, and what the run
// removes; nothing is written or removed here.
class Precheck {
 public:
  Precheck(std::string cataloguePath, PrecheckFindings* findings)
      : catalogue_(std::move(cataloguePath)), found_(*findings) {}

  // Blocking stage: true when a check refused the update (or could not be made).
  [[nodiscard]] bool Blocked();
  // Warning stage: the result of the run.
  [[nodiscard]] int Warnings();

 private:
  void Set(const char* key, std::string_view value) { found_.reasonSets.emplace_back(key, std::string(value)); }
  void Refuse(std::string_view reason) {
    Set("can_continue", "no");
    Set("reason", reason);
  }

  [[nodiscard]] bool VmClusterRefuses();
  [[nodiscard]] bool InstalledVersionTooOld();
  [[nodiscard]] bool LunVolumeFull();
  [[nodiscard]] bool DirectoryServerOnCluster();
  [[nodiscard]] bool PackageClusterCannotCarry();
  [[nodiscard]] bool DisasterRecoveryRunning();

  // Texts of the warning stage; false on an internal failure.
  [[nodiscard]] bool PackageText(std::string* text);
  [[nodiscard]] std::string VolumeText(const PATCH_VERSION_INFO& patch);
  [[nodiscard]] std::string QuireText();
  [[nodiscard]] std::string VmClusterText();

  Catalogue catalogue_;
  PrecheckFindings& found_;
};

bool Precheck::Blocked() {
  static constexpr struct {
    const char* name;
    bool (Precheck::*check)();
  } kChecks[] = {
      {"vm_cluster", &Precheck::VmClusterRefuses},
      {"installed_version", &Precheck::InstalledVersionTooOld},
      {"iscsi_lun_full_volume", &Precheck::LunVolumeFull},
      {"directory_server_on_cluster", &Precheck::DirectoryServerOnCluster},
      {"package_on_cluster", &Precheck::PackageClusterCannotCarry},
      {"disaster_recovery", &Precheck::DisasterRecoveryRunning},
  };
  for (const auto& c : kChecks) {
    const size_t before = found_.reasonSets.size();
    if (!(this->*c.check)()) continue;
    found_.blockingCheck = c.name;
    for (size_t i = before; i < found_.reasonSets.size(); ++i) {
      if (found_.reasonSets[i].first == "reason") found_.blockingText = found_.reasonSets[i].second;
    }
    return true;
  }
  return false;
}

bool Precheck::VmClusterRefuses() {
  if (CccIsConfigured() != 1) return false;
  const int r = CccPreHardCheck();
  if (r == 1 || r == 2) {
    Refuse(catalogue_.Text("vmm_incompatible_upgrade_suggest", kLongTextSize));
    OXN_LOG("vmm related check fail %d.", r);
    return true;
  }
  if (r != 0) OXN_LOG("Unknown error %d when precheck", r);
  return false;
}

bool Precheck::InstalledVersionTooOld() {
  SYSTEM_VERSION_INFO installed{};
  int code = 0;
  if (UPDTSysVersionGet("/", &installed, &code) != 0) {
    OXN_LOG("Failed to get system info, errorNum = %d", code);
    OXN_LOG("Failed to parse version to update");
    return true;
  }
  // Builds above 7320 need no intermediate release.
  const char* stone = UpgradeSteppingStoneVersion(installed.oxnVersion, installed.buildnumber);
  if (stone == nullptr) return false;
  OXN_LOG("orgOXNVersion=%d", installed.oxnVersion);
  const std::string version = CutToBuffer(std::string(installed.os_name) + " " + stone, 128);
  const std::string text = RenderWithArgument(catalogue_.Text("not_enough_version", kTextSize), version, kLongTextSize);
  Refuse(text);
  if (text.empty()) return false;  // without its text the user could not be told why
  OXN_LOG("Version not enough");
  return true;
}

bool Precheck::LunVolumeFull() {
  const std::optional<std::vector<VOL_INFO>> volumes = TableVolumes();
  if (!volumes) {
    // No volume could be examined: the check could not be made.
    OXN_LOG("Failed to read the volume table for the iSCSI LUN check [0x%04X %s:%d]", OXN_ERRSTATE);
    Set("can_continue", "no");
    OXN_LOG("Failed to pass free volume space hard check for iSCSI LUN updater.");
    return true;
  }
  for (const VOL_INFO& v : *volumes) {
    const std::string root = v.szMountPoint;
    if (NIMBFSGetFSAvailSize(root.c_str()) > kLunCheckFreeBytes) continue;
    for (const char* conf : {"/@iSCSITrg/iscsi_lun.conf", "/@iSCSI/LUN/iscsi_lun.conf"}) {
      const std::string path = root + conf;
      if (path.size() >= kPathSize || NLIBCFileIsRegular(path.c_str()) != 1) continue;
      oxn::SzListOwner sections(NLIBCSzListAlloc(512));
      if (!sections) {
        OXN_LOG("Failed to allocate memory for list. [0x%04X %s:%d]", OXN_ERRSTATE);
        Set("can_continue", "no");
        OXN_LOG("Failed to pass free volume space hard check for iSCSI LUN updater.");
        return true;
      }
      if (NLIBCFileEnumSection(path.c_str(), sections.handle()) < 1) continue;
      OXN_LOG("Out of free space for iSCSI LUN updater. root path: %s", root.c_str());
      Refuse(CutToBuffer(catalogue_.Text("full_volume_desc", kTextSize) + "<br>[" + root.substr(0, kVolumePathMax) + "]",
                         kTextSize));
      OXN_LOG("Failed to pass free volume space hard check for iSCSI LUN updater.");
      return true;
    }
  }
  return false;
}

bool Precheck::DirectoryServerOnCluster() {
  if (HAIsRunning() != 1) return false;
  SYSTEM_VERSION_INFO installed{};
  int code = 0;
  if (UPDTSysVersionGet("/", &installed, &code) != 0) {
    OXN_LOG("Failed to get system info, errorNum = %d", code);
    OXN_LOG("Failed to check ldap server enable state.");
    return true;
  }
  if (installed.buildnumber > kLastBuildLdapOnCluster || NIMBServiceIsEnabled("ldap-server") != 1) return false;
  Refuse(CutToBuffer(catalogue_.Text("ldap_with_nha_desc", kTextSize) + "<br>", kLongTextSize));
  OXN_LOG("Failed to check ldap server enable state.");
  return true;
}

bool Precheck::PackageClusterCannotCarry() {
  if (HAIsRunning() != 1) return false;
  std::string names;
  for (const char* id : kClusterConflictPackages) {
    if (NLIBCProcExeclQuiet(kPackageTool, "version", id) != 0) continue;
    if (!names.empty()) names += ", ";
    names += id;
  }
  if (names.empty()) return false;
  Refuse(RenderWithArgument(catalogue_.Text("not_supported_pkg_for_nha", kTextSize), names, kTextSize));
  OXN_LOG("Failed to check if any conflict pkg exists.");
  return true;
}

bool Precheck::DisasterRecoveryRunning() {
  // Only root's own marker lets the update go on: anyone may create files in /tmp.
  if (NLIBCConfSystemDRRunning() != 1) return false;
  if (oxn::IsRootOwnedRegularFile(kSkipDrMarker)) return false;
  if (oxn::InspectFixedPath(kSkipDrMarker) == oxn::Planted::kForeign) {
    OXN_LOG("ignore '%s': not root's own regular file", kSkipDrMarker);
    found_.foreignMarkers.emplace_back(kSkipDrMarker);
  }
  Refuse(CutToBuffer(catalogue_.Text("block_new_oxn_dr_desc", kTextSize) + "<br>", kLongTextSize));
  OXN_LOG("Failed to upgrade due to some reason in K7DR.");
  return true;
}

// Appends the list item of every enabled package of the table to *list.
void CollectEnabled(std::span<const Package> table, oxn::SzListOwner& list) {
  for (const Package& p : table) {
    const std::string enabled = std::string("/var/packages/") + p.id + "/enabled";
    if (NLIBCFileIsRegular(enabled.c_str()) != 1) continue;
    const std::string item = std::string("<li style=\"list-style-position: inside;\">") + p.name + "</li>";
    if (NLIBCSzListAppend(list.handle(), item.c_str()) < 0) OXN_LOG("Failed to append %s to list", p.name);
  }
}

// The items of list joined without separator (at most 2047 characters); failures are logged
// with what, the text keeps the items that fitted.
std::string JoinItems(const NLIBCSzList* list, const char* what) {
  char text[kListTextSize] = "";
  if (NLIBCSzListDump2Str(list, "", text, sizeof(text)) < 0) OXN_LOG("Failed to dump %s list to string", what);
  return text;
}

bool Precheck::PackageText(std::string* text) {
  oxn::SzListOwner incompatible(NLIBCSzListAlloc(1024));
  oxn::SzListOwner neverSupported(NLIBCSzListAlloc(1024));
  if (!incompatible || !neverSupported) {
    OXN_LOG("Failed to allocate list");
    return false;
  }
  CollectEnabled(kIncompatiblePackages, incompatible);
  CollectEnabled(kNeverSupportedPackages, neverSupported);
  const bool hasIncompatible = incompatible->count > 0;
  const bool hasNeverSupported = neverSupported->count > 0;
  if (!hasIncompatible && !hasNeverSupported) return true;

  const std::string incompatibleHead = catalogue_.Text("incompatible_desc", kTextSize);
  const std::string neverSupportedHead = catalogue_.Text("never_support_desc", kTextSize);
  const std::string incompatibleItems = JoinItems(incompatible.get(), "incompatible");
  const std::string neverSupportedItems = JoinItems(neverSupported.get(), "never_support");
  std::string joined;
  if (hasIncompatible) joined += incompatibleHead + incompatibleItems + "<br>";
  if (hasNeverSupported) joined += neverSupportedHead + neverSupportedItems + "<br>";
  *text = CutToBuffer(std::move(joined), kLongTextSize);
  return true;
}

std::string Precheck::VolumeText(const PATCH_VERSION_INFO& patch) {
  if (UPDTDataVolumesHaveRoom(static_cast<uint64_t>(patch.packageextractsize), kSelf, nullptr)) return {};
  return CutToBuffer(catalogue_.Text("full_volume_desc", kTextSize) + "<br>", kLongTextSize);
}

std::string Precheck::QuireText() {
  if (!Exists(kQuireInfo)) return {};
  char version[32] = "";
  if (NLIBCFileGetKeyValue(kQuireInfo, "version", version, sizeof(version), 0) < 1) {
    OXN_LOG("Failed to get Quire version [0x%04X %s:%d]", OXN_ERRSTATE);
    return {};
  }
  oxn::SzListOwner parts(NLIBCSzListAlloc(512));
  if (!parts) {
    OXN_LOG("Failed to allocate memory [0x%04X %s:%d]", OXN_ERRSTATE);
    return {};
  }
  if (NLIBCStrTok(version, ".", parts.handle()) < 0) {
    OXN_LOG("Failed to get Quire token from %s. [0x%04X %s:%d]", version, OXN_ERRSTATE);
    return {};
  }
  if (parts->count < 1) {
    OXN_LOG("Failed to get Quire version from %s", version);
    return {};
  }
  const long major = std::strtol(NLIBCSzListGet(parts.get(), 0), nullptr, 10);
  if (major != 1 && major != 2) return {};
  const char* key = NLIBCFileIsRegular(kFileSyncInfo) == 1 ? "update_to_quire3_and_replace_cloud" : "update_to_quire3";
  return CutToBuffer(catalogue_.Text(key, kTextSize) + "<br>", kLongTextSize);
}

std::string Precheck::VmClusterText() {
  if (CccIsConfigured() != 1) return {};
  const int r = CccPreSoftCheck();
  if (r == 1) {
    return CutToBuffer(catalogue_.Text("vmm_will_enter_incompatible_after_update_desc", kTextSize) + "<br>",
                       kLongTextSize);
  }
  if (r != 0) OXN_LOG("VMM precheck softcheck error: [%d].", r);
  return {};
}

int Precheck::Warnings() {
  std::string packages;
  if (!PackageText(&packages)) {
    OXN_LOG("soft check failed");
    return kShowReason;
  }
  PATCH_VERSION_INFO patch{};
  int code = 0;
  if (UPDTPatchVersionGet(oxn::State().updateDir.c_str(), &patch, &code) != 0) {
    OXN_LOG("Failed to get patch info, errorNum = %d", code);
    OXN_LOG("soft check failed");
    return kShowReason;
  }
  const std::string volume = VolumeText(patch);
  const std::string quire = QuireText();
  const std::string vmCluster = VmClusterText();
  const std::string reason = CutToBuffer(packages + volume + quire + vmCluster, kLongTextSize);
  for (const auto& [kind, text] : {std::pair<const char*, const std::string&>{"packages", packages},
                                   {"volume", volume}, {"quire", quire}, {"vm_cluster", vmCluster}}) {
    if (!text.empty()) found_.warnings.emplace_back(kind, text);
  }

  Set("leading_note", catalogue_.Text("must_read_description_short", kNoteSize));
  Set("can_continue", "yes");
  Set("reason", reason);
  if (reason.empty()) return 0;
  OXN_LOG("Inform user or block update flow");
  return kShowReason;
}

}  // namespace

PrecheckFindings EvaluatePrecheck() {
  PrecheckFindings found;
  // The passive node of a running cluster has nothing to say; its reason file stays as it is.
  if (HAIsRunning() == 1 && HAIsRoleActive() == 0) {
    found.passiveNode = true;
    return found;
  }

  oxn::UpdaterState& st = oxn::State();
  std::optional<std::string> cataloguePath;
  if (oxn::EnterUpdateDirectory()) cataloguePath = oxn::compat::CataloguePath(st.updateDir, st.language);
  found.removeReasonFile = true;
  found.result = kShowReason;
  if (!cataloguePath || NLIBCFileIsRegular(cataloguePath->c_str()) != 1) {
    OXN_LOG("Failed to get strings! %s[0x%04X %s:%d]", cataloguePath ? cataloguePath->c_str() : st.language.c_str(),
            OXN_ERRSTATE);
    found.blockingCheck = "catalogue";
    return found;
  }

  Precheck check(std::move(*cataloguePath), &found);
  if (check.Blocked()) return found;
  found.result = check.Warnings();
  return found;
}

int CheckPackageSizeFullVolume() {
  const PrecheckFindings found = EvaluatePrecheck();
  if (found.passiveNode) return found.result;
  if (found.removeReasonFile) ReasonFile::Remove();
  ReasonFile reason;
  for (const auto& [key, value] : found.reasonSets) reason.Set(key.c_str(), value);
  for (const std::string& marker : found.foreignMarkers) {
    if (!oxn::RemovePlanted(marker.c_str())) OXN_LOG("Failed to remove '%s' [%m]", marker.c_str());
  }
  return found.result;
}
