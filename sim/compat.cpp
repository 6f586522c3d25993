// Appliance pieces for the compatibility precheck: catalogue, packages, package tool, volume
// table, LUN configurations and the disaster-recovery setting.
#include "sim/compat.h"

#include <algorithm>
#include <sstream>
#include <string_view>

namespace sim {
namespace {

// The package tool script appends the arguments of each of its calls here, one line per call, and
// PackageToolCalls reads them back.
constexpr char kPackageToolLog[] = "/.sim/nimbpkg-calls";

}  // namespace

// The German catalogue has the same twelve keys, so a test can switch language without losing an
// entry; the HTML markup and the %s placeholders stay in the values because AddCatalogue writes
// them as they are.
Catalogue EnglishCatalogue() {
  return {
      {"vmm_incompatible_upgrade_suggest",
       "<b>The virtual machine cluster is not ready.</b> Stop every virtual machine of the cluster and make sure "
       "all hosts are healthy, then try again."},
      {"not_enough_version", "Your system is too old for this update. Please install <b>%s</b> first."},
      {"full_volume_desc", "<span class=\"warn\">Not enough free space on the volume.</span>"},
      {"ldap_with_nha_desc", "Disable the <i>LDAP Server</i> on this high-availability cluster first."},
      {"not_supported_pkg_for_nha", "A high-availability cluster cannot run <b>%s</b>. Remove it first."},
      {"block_new_oxn_dr_desc", "System disaster recovery is running. <u>Wait until it has finished.</u>"},
      {"incompatible_desc", "These packages will stop working:"},
      {"never_support_desc", "These packages are no longer supported:"},
      {"update_to_quire3", "The <b>Quire</b> suite will be updated to Quire 3."},
      {"update_to_quire3_and_replace_cloud", "The <b>Quire</b> suite will be updated to Quire 3 and replaces SkyDepot."},
      {"vmm_will_enter_incompatible_after_update_desc",
       "The virtual machine cluster enters <i>incompatible upgrading</i> after this update."},
      {"must_read_description_short", "<b>Please read before you continue:</b>"},
  };
}

Catalogue GermanCatalogue() {
  return {
      {"vmm_incompatible_upgrade_suggest",
       "<b>Der VM-Cluster ist nicht bereit.</b> Halten Sie alle virtuellen Maschinen an und prüfen Sie alle Hosts."},
      {"not_enough_version", "Ihr System ist zu alt. Installieren Sie zuerst <b>%s</b>."},
      {"full_volume_desc", "<span class=\"warn\">Zu wenig freier Speicher auf dem Volume.</span>"},
      {"ldap_with_nha_desc", "Deaktivieren Sie zuerst den <i>LDAP-Server</i> auf diesem Cluster."},
      {"not_supported_pkg_for_nha", "Ein Hochverfügbarkeits-Cluster kann <b>%s</b> nicht ausführen."},
      {"block_new_oxn_dr_desc", "Die Notfallwiederherstellung läuft. <u>Bitte warten.</u>"},
      {"incompatible_desc", "Diese Pakete funktionieren nicht mehr:"},
      {"never_support_desc", "Diese Pakete werden nicht mehr unterstützt:"},
      {"update_to_quire3", "Die <b>Quire</b>-Suite wird auf Quire 3 aktualisiert."},
      {"update_to_quire3_and_replace_cloud", "Die <b>Quire</b>-Suite wird auf Quire 3 aktualisiert und ersetzt SkyDepot."},
      {"vmm_will_enter_incompatible_after_update_desc",
       "Der VM-Cluster ist nach dem Update im Zustand <i>inkompatibles Upgrade</i>."},
      {"must_read_description_short", "<b>Bitte vor dem Fortfahren lesen:</b>"},
  };
}

// Each entry becomes a line key="value" below a header line, and the file goes to
// "<update_dir>/texts/<language>/strings". A second call for the same language replaces the whole
// file.
void AddCatalogue(Scenario& scenario, const std::string& language, const Catalogue& catalogue) {
  std::string text = "# text catalogue\n";
  for (const auto& [key, value] : catalogue) text += key + "=\"" + value + "\"\n";
  scenario.files[scenario.update_dir + "/texts/" + language + "/strings"] = text;
}

// The INFO lines are what the package tool's sed reads the version from. For example, id "Foo" and
// version "1.2" give package="Foo" and version="1.2" in "/var/packages/Foo/INFO". A disabled
// package simply has no "enabled" file.
void AddPackage(Scenario& scenario, const std::string& id, const std::string& version, bool enabled) {
  const std::string dir = "/var/packages/" + id;
  scenario.files[dir + "/INFO"] = "package=\"" + id + "\"\nversion=\"" + version + "\"\n";
  if (enabled) scenario.files[dir + "/enabled"] = "";
}

// The script logs every call first, even the ones it refuses. It exits 2 unless called as "version
// ID" with a non-empty ID, and 1 when that package has no INFO file. Otherwise it prints the
// quoted version value and exits 0.
void AddPackageTool(Scenario& scenario) {
  scenario.files[kPackageTool] = std::string("#!/bin/sh\nprintf '%s\\n' \"$*\" >> ") + kPackageToolLog +
                                 "\n"
                                 "[ \"$1\" = version ] && [ -n \"$2\" ] || exit 2\n"
                                 "info=\"/var/packages/$2/INFO\"\n"
                                 "[ -f \"$info\" ] || exit 1\n"
                                 "sed -n 's/^version=\"\\(.*\\)\"$/\\1/p' \"$info\"\n"
                                 "exit 0\n";
}

// When the tool never ran and no log exists, the list is empty.
std::vector<std::string> PackageToolCalls(const Sandbox& box) {
  std::vector<std::string> calls;
  std::istringstream in(box.ReadFile(kPackageToolLog).value_or(""));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

// The table is rebuilt from scenario.volumes on each call, so the call belongs after all volumes
// are added. Only mount points of the form "/volume<digits>" get a line.
void AddVolumeTable(Scenario& scenario) {
  std::string table;
  constexpr std::string_view kPrefix = "/volume";
  for (const Volume& v : scenario.volumes) {
    const std::string_view point = v.mount_point;
    // std::min keeps substr in range for points shorter than the prefix. "/vol" yields an empty
    // number and is skipped, "/volumeUSB1" fails the digit check, and "/volume2" gives
    // "/dev/vg1/volume_2 /volume2 ...".
    const std::string_view number = point.substr(std::min(point.size(), kPrefix.size()));
    if (!point.starts_with(kPrefix) || number.empty() ||
        number.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    table += "/dev/vg1/volume_" + std::string(number) + " " + v.mount_point + " normal none loc-internal cnr-internal\n";
  }
  scenario.files[kVolumeTableFile] = table;
}

// Sections are numbered from 1, so a sections value of 0 leaves only the header line. older_layout
// picks the "@iSCSI/LUN" path instead of "@iSCSITrg".
void AddLunConfig(Scenario& scenario, const std::string& volume, int sections, bool older_layout) {
  std::string text = "# iSCSI LUNs\n";
  for (int i = 1; i <= sections; ++i) {
    text += "[LUN_" + std::to_string(i) + "]\nname=lun" + std::to_string(i) + "\nsize=1073741824\n";
  }
  scenario.files[volume + (older_layout ? "/@iSCSI/LUN/iscsi_lun.conf" : "/@iSCSITrg/iscsi_lun.conf")] = text;
}

void SetDisasterRecovery(Scenario& scenario, bool running, bool skip_marker) {
  // += keeps the file's earlier content, so calling this twice leaves two runsystemdr lines.
  scenario.files["/etc/nimbinfo.conf"] += std::string("runsystemdr=\"") + (running ? "yes" : "no") + "\"\n";
  if (skip_marker) scenario.files[kSkipDrMarker] = "";
}

// The result is nullopt only when the reason file is absent. Lines without '=' are dropped.
std::optional<std::map<std::string, std::string>> ReadReasonFile(const Sandbox& box) {
  const auto text = box.ReadFile(kReasonFile);
  if (!text) return std::nullopt;
  std::map<std::string, std::string> keys;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    // The split is at the first '=', so a value may itself contain '='. For a repeated key, the
    // later line wins.
    if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

}  // namespace sim
