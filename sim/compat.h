// Appliance pieces for the compatibility precheck: the archive's text catalogue in two
// languages, installed packages with their enable flags and INFO files, the package tool
// "/usr/nimb/bin/nimbpkg" as a stand-in that answers from the installed packages and logs its
// calls, the storage daemon's volume table, iSCSI LUN configurations on a volume, and the
// disaster-recovery setting with its skip marker.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/sandbox.h"

namespace sim {

inline constexpr char kReasonFile[] = "/tmp/customized_reason";
inline constexpr char kPackageTool[] = "/usr/nimb/bin/nimbpkg";
inline constexpr char kVolumeTableFile[] = "/run/nimbstorage/volumetab";
inline constexpr char kSkipDrMarker[] = "/tmp/.skip_dr_upgrade_check";

// Key -> text of a catalogue. The texts are HTML fragments; "not_enough_version" and
// "not_supported_pkg_for_nha" carry one "%s".
using Catalogue = std::map<std::string, std::string>;
// Every key of the catalogue in English ("enu") and in German ("ger").
[[nodiscard]] Catalogue EnglishCatalogue();
[[nodiscard]] Catalogue GermanCatalogue();

// "<update_dir>/texts/<language>/strings" holding the catalogue as key="text" lines.
void AddCatalogue(Scenario& scenario, const std::string& language, const Catalogue& catalogue);

// An installed package: "/var/packages/<id>/INFO" with its version, and "enabled" when it runs.
void AddPackage(Scenario& scenario, const std::string& id, const std::string& version, bool enabled = true);

// The package tool: "version <id>" prints the version of an installed package (one with an
// INFO file) and exits 0, and exits 1 for a package that is not installed; other calls exit 2.
void AddPackageTool(Scenario& scenario);
// The calls of the package tool, in order: its arguments joined with blanks.
[[nodiscard]] std::vector<std::string> PackageToolCalls(const Sandbox& box);

// The volume table listing every volume of the scenario under "/volume<N>" as internal, in
// scenario order.
void AddVolumeTable(Scenario& scenario);

// An iSCSI LUN configuration on the volume with the given number of sections ("[LUN_n]"), in
// the target layout "@iSCSITrg/iscsi_lun.conf" or the older "@iSCSI/LUN/iscsi_lun.conf".
void AddLunConfig(Scenario& scenario, const std::string& volume, int sections, bool older_layout = false);

// The unit's "runsystemdr" setting in "/etc/nimbinfo.conf", and the marker that skips the
// disaster-recovery check.
void SetDisasterRecovery(Scenario& scenario, bool running, bool skip_marker = false);

// The reason file as key -> value (nothing when it does not exist).
[[nodiscard]] std::optional<std::map<std::string, std::string>> ReadReasonFile(const Sandbox& box);

}  // namespace sim
