// oxn::archive::Explain: what `updater` (started as DIR/updater) would do on this appliance,
// found by the updater's own evaluations (the pre-check's findings, the analysis of the full
// update) with nothing acted on: no file written or removed, no mount, no syslog line. The
// evaluations' log lines are collected instead. With another root than "/", a child chrooted
// into the tree runs them and hands back its rendered answer.
#include <fcntl.h>
#include <json-c/json.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "archive/archive.h"
#include "ccc/ccc.h"
#include "lib/core/conf/conf.h"
#include "lib/core/error/error.h"
#include "lib/core/posix/fd.h"
#include "lib/ha/ha.h"
#include "updater/driver_state.h"
#include "updater/precheck/compat_text.h"
#include "updater/precheck/precheck.h"
#include "updater/version.h"

namespace oxn::archive {

namespace {

// The pre-check status that, when the reason file also says can_continue=no, takes the place of
// the full update's status as the expected exit status.
constexpr int kShowReason = 62;

// Log sink that Explain installs. The context must be the result's log vector; each line is
// appended in order and its priority is dropped, so while the sink is set no line goes to syslog.
void CollectLine(void* context, int /*priority*/, const char* line) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(line);
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// printf into a std::string in two passes: the first only measures the length, the second writes
// the text. A zero length or a formatting error (negative n) gives an empty string.
std::string Format(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list measure;
  // vsnprintf consumes the va_list it is given, so the measuring pass needs its own copy and ap
  // stays intact for the real write.
  va_copy(measure, ap);
  const int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string text;
  if (n > 0) {
    // One extra byte for the NUL that vsnprintf writes, trimmed again right after. For example,
    // "7.1-42" measures n=6, is written into 7 bytes, then cut back to 6.
    text.resize(static_cast<size_t>(n) + 1);
    (void)std::vsnprintf(text.data(), text.size(), format, ap);
    text.resize(static_cast<size_t>(n));
  }
  va_end(ap);
  return text;
}

// Uses the product version with the build when the product version is set
// ("productversion-build"), otherwise falls back to numbers; major 7, minor 1, build 42 gives
// "7.1-42".
std::string SystemVersionText(const SYSTEM_VERSION_INFO& v) {
  if (v.productversion[0] != '\0') return Format("%s-%d", v.productversion, v.buildnumber);
  return Format("%d.%d-%d", v.majorversion, v.minorversion, v.buildnumber);
}

// A plain sentence for a refusal of the analysis that stores no "extramsg".
std::string RefusalSentence(const ExplainResult& r, const PackageSizeEvaluation& e) {
  // Builds the sentence from the versions and models that ExplainUpdate has already copied into r.
  // Any status not named here is reported only by its number.
  switch (e.code) {
    case UPDT_ERR_PATCH_VERSION:
      return "The archive's VERSION cannot be read or is incomplete.";
    case UPDT_ERR_SYS_VERSION:
      return "The installed system's version cannot be read.";
    case UPDT_ERR_UPGRADE_MAJOR:
      return Format("A major version is 1 or less: installed %d, archive %d.", e.installed.majorversion,
                    e.patch.majorversion);
    case UPDT_ERR_UPGRADE_BUILD:
      return Format("The archive's build %d is not newer than the installed build %d.", r.archive_build,
                    r.installed_build);
    case UPDT_ERR_MODEL:
      return "The archive is built for model \"" + r.archive_model + "\"; this appliance is \"" + r.installed_model +
             "\".";
    default:
      return Format("The analysis ends with status %d.", e.code);
  }
}

// Tests the analysis's recorded evaluations in this order and names the first that failed, so an
// unreadable VERSION hides every later check. Parts that were never evaluated are skipped. When
// none of them failed, the refusal is charged to the analysis as a whole.
const char* UpdateCheckName(const PackageSizeEvaluation& e) {
  if (!e.patchRead) return "archive_version";
  if (e.systemPartition && !e.systemPartition->fits) return "system_partition";
  if (!e.installedRead) return "installed_version";
  if (e.upgradePath && e.upgradePath->result != 0) return "upgrade_path";
  if (e.modelMatches && !*e.modelMatches) return "model";
  if (e.volumes && !e.volumes->room) return "data_volume";
  return "analysis";
}

// Copies the pre-check's findings into r and turns them into reasons. The blocking check gives one
// reason, which blocks only when can_continue is "no". Each warning gives a non-blocking reason. A
// nonzero status that comes with neither gets one generic reason.
void ExplainPrecheck(ExplainResult& r) {
  const PrecheckFindings found = EvaluatePrecheck();
  r.precheck_run = true;
  r.precheck_status = found.result;
  r.precheck_passive_node = found.passiveNode;
  r.precheck_blocking_check = found.blockingCheck;
  // The file counts as written exactly when at least one key=value set was found; with none it is
  // removed, as ExplainText reports.
  r.reason_file_written = !found.reasonSets.empty();
  r.reason_file_text = compat::ReasonFileContent(found.reasonSets);
  // Merges the sets by key. A repeated key overwrites the earlier value in its first position, so
  // [("a","1"),("b","2"),("a","3")] becomes [("a","3"),("b","2")].
  for (const auto& set : found.reasonSets) {
    bool seen = false;
    for (auto& line : r.reason_file) {
      if (line.first == set.first) {
        line.second = set.second;
        seen = true;
      }
    }
    if (!seen) r.reason_file.push_back(set);
  }
  // After the merge each key appears at most once, so this takes the single can_continue value, or
  // leaves it empty when the file has none.
  for (const auto& [key, value] : r.reason_file) {
    if (key == "can_continue") r.precheck_can_continue = value;
  }
  r.warnings = found.warnings;
  r.foreign_markers = found.foreignMarkers;
  // A passive cluster node adds no reasons. Its warnings and reason file are still recorded above.
  if (found.passiveNode) return;
  if (!found.blockingCheck.empty()) {
    std::string text = found.blockingText;
    // For the catalogue check, the pre-check's own text is replaced by a sentence that names the
    // catalogue path for r.language.
    if (found.blockingCheck == "catalogue") {
      text = "The text catalogue \"texts/" + r.language + "/strings\" cannot be read: the pre-check cannot tell why.";
    } else if (text.empty()) {
      text = "The check could not be made.";
    }
    r.reasons.push_back({"precheck." + found.blockingCheck, found.result, r.precheck_can_continue == "no", text});
  }
  for (const auto& [kind, text] : found.warnings) r.reasons.push_back({"precheck." + kind, found.result, false, text});
  // Makes sure a failing pre-check leaves at least one reason even when it named neither a
  // blocking check nor a warning.
  if (found.result != 0 && found.blockingCheck.empty() && found.warnings.empty()) {
    r.reasons.push_back({"precheck", found.result, false, "The pre-check could not be completed."});
  }
}

// Copies the full update's analysis into r; the argument tells the evaluation whether this is a
// network install. A refusal adds one blocking reason and returns early.
void ExplainUpdate(ExplainResult& r) {
  const PackageSizeEvaluation e = EvaluatePackageSize(r.network_install ? 1 : 0);
  r.archive_read = e.patchRead;
  if (e.patchRead) {
    r.archive_model = e.patch.unique;
    r.archive_build = e.patch.buildnumber;
    // The archive's version is always product version plus build, while the installed one may fall
    // back to major.minor-build.
    r.archive_version = Format("%s-%d", e.patch.productversion, e.patch.buildnumber);
  }
  r.installed_read = e.installedRead;
  if (e.installedRead) {
    r.installed_model = e.installed.unique;
    r.installed_build = e.installed.buildnumber;
    r.installed_version = SystemVersionText(e.installed);
  }
  if (e.systemPartition) {
    r.system_partition_checked = true;
    r.system_partition_measured = e.systemPartition->measured;
    r.system_partition_fits = e.systemPartition->fits;
    r.system_partition_required_kib = e.systemPartition->requiredKiB;
    r.system_partition_capacity_kib = e.systemPartition->capacityKiB;
  }
  if (e.upgradePath) {
    r.upgrade_path_checked = true;
    r.upgrade_path_result = e.upgradePath->result;
    // An accepted path reports code 0 whatever code the evaluation kept, so only refusals carry a
    // code.
    r.upgrade_path_code = e.upgradePath->result == 0 ? 0 : e.upgradePath->code;
    r.upgrade_path_log_line = e.upgradePath->logLine;
  }
  r.model_matches = e.modelMatches;
  if (e.volumes) {
    r.volume_checked = true;
    r.volume_room = e.volumes->room;
    r.volume_need_kib = e.volumes->needKiB;
  }
  r.extramsg = e.extramsg;
  r.update_status = e.code;
  if (e.code != 0) {
    // The reason is named "update." plus the check that UpdateCheckName picks. The analysis's own
    // extramsg is preferred; only when it is empty is a sentence built from the status.
    r.reasons.push_back({std::string("update.") + UpdateCheckName(e), e.code, true,
                         e.extramsg.empty() ? RefusalSentence(r, e) : e.extramsg});
    return;
  }
  // Reached only for an accepted update: on a refusal this field and the cluster flag below keep
  // their defaults.
  r.system_on_disk_unchecked = e.systemOnDiskPending;
  // The cluster's preparation changes the cluster: it is only reported.
  r.vm_cluster_prepare_asked = CccIsConfigured() != 0 && HAIsRunning() == 0;
}

// Deleter for std::unique_ptr, so the root object and every child added under it are released by
// one json_object_put.
struct JsonPut {
  void operator()(json_object* o) const { json_object_put(o); }
};

// Passes the explicit length, so text containing NUL bytes is kept whole and not cut at the first
// one.
json_object* JsonString(const std::string& s) { return json_object_new_string_len(s.data(), static_cast<int>(s.size())); }

// Turns ordered pairs into a JSON array of two-member objects whose keys are a and b, keeping the
// order. For example, ("x","1") with "key" and "value" gives {"key":"x","value":"1"}.
json_object* Pairs(const std::vector<std::pair<std::string, std::string>>& pairs, const char* a, const char* b) {
  json_object* list = json_object_new_array();
  for (const auto& [x, y] : pairs) {
    json_object* e = json_object_new_object();
    json_object_object_add(e, a, JsonString(x));
    json_object_object_add(e, b, JsonString(y));
    json_object_array_add(list, e);
  }
  return list;
}

}  // namespace

// Runs the updater's evaluations in this process without acting on them. Bad options return with
// ok false and r.error set. Once the options pass, ok is true even when the update is refused, and
// r.status holds the exit status the updater would end with.
ExplainResult Explain(const ExplainOptions& options) {
  ExplainResult r;
  r.language = options.language;
  r.volume = options.volume;
  if (options.dir.empty()) {
    r.error = "no update directory given";
    return r;
  }
  // An empty volume, or one longer than kTargetVolumeMax, is refused before anything is evaluated
  // or the log sink is set.
  if (options.volume.empty() || options.volume.size() > kTargetVolumeMax) {
    r.error = "--volume takes a volume of 1 to 31 characters";
    return r;
  }
  // Nothing of this process may reach the appliance: its log lines are collected, and the
  // markers the checks read are never created or removed.
  SetLogSink(CollectLine, &r.log);
  // The sink set just before points into r, so every later return clears it first. The marker
  // switch must also come before any check runs.
  NLIBCConfSetMarkersReadOnly();

  // The updater's shared state. The evaluations below read argv0, targetVolume, language and
  // networkInstall from it, so all of them are set first.
  UpdaterState& st = State();
  std::string dir = options.dir;
  // dir is known to be non-empty here. A relative directory is resolved against the current one:
  // "upd" run in "/root" gives argv0 "/root/upd/updater".
  if (dir.front() != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      r.error = std::string("cannot tell the current directory: ") + std::strerror(errno);
      SetLogSink(nullptr, nullptr);
      return r;
    }
    dir = std::string(cwd) + "/" + dir;
  }
  st.argv0 = dir + "/updater";
  st.targetVolume = options.volume;
  // As updater -l: cut to 7 characters, an empty code keeps the default.
  if (!options.language.empty()) st.language = options.language.substr(0, kLanguageMax);
  // Reports the language actually used, which is the updater's default when none was given.
  r.language = st.language;
  // A missing /initrd means a network install. The pre-check below is then skipped and the
  // analysis is told it is a network install.
  st.networkInstall = ::access("/initrd", F_OK) != 0;
  r.network_install = st.networkInstall;

  // updater -p: a network install runs the full update instead.
  if (!st.networkInstall) ExplainPrecheck(r);

  // The full update enters the update directory first (status 3 when it cannot).
  if (!EnterUpdateDirectory()) {
    // Without the directory, both the analysis and the plan are skipped, and r.plan stays empty.
    r.update_status = 3;
    r.reasons.push_back({"update.update_directory", 3, true, "The update directory " + dir + " cannot be entered."});
  } else {
    r.update_dir = st.updateDir;
    ExplainUpdate(r);
    // Passed to the plan, where it decides which boot rows count as removals.
    st.emmcBoot = NLIBCConfIsYes("support_emmc_boot") == 1;
    // Uses the installed build that ExplainUpdate filled in, which is set only when the installed
    // version could be read.
    r.plan = ExplainPlan(st.updateDir, r.installed_build, st.targetVolume, st.emmcBoot, options.force_decompress);
  }

  // The pre-check decides the exit status only when it stops with kShowReason and the reason file
  // forbids going on. Otherwise the full update's status stands, even when the pre-check failed in
  // another way.
  const bool precheckBlocks = r.precheck_run && r.precheck_status == kShowReason && r.precheck_can_continue == "no";
  r.status = precheckBlocks ? kShowReason : r.update_status;
  r.ok = true;
  SetLogSink(nullptr, nullptr);
  return r;
}

// Renders r as text in fixed sections: directory and versions, pre-check, analysis, plan, reasons,
// the log when asked for, and the expected exit status. A failed run gives only the error line.
std::string ExplainText(const ExplainResult& r, bool with_log) {
  if (!r.ok) return "explain: " + r.error + "\n";
  std::string out;
  out += "update directory: " + r.update_dir + (r.network_install ? " (network install)" : "") + "\n";
  out += "archive: " + (r.archive_read ? r.archive_version + ", model " + r.archive_model : "VERSION not readable") + "\n";
  if (r.installed_read) out += "installed: " + r.installed_version + ", model " + r.installed_model + "\n";
  out += "\npre-check (updater -p, language " + r.language + "): ";
  if (!r.precheck_run) {
    out += "not run in a network install\n";
  } else if (r.precheck_passive_node) {
    // A passive node's status is printed as 0 without reading precheck_status.
    out += "0, passive node of the cluster: nothing to say, reason file left as it is\n";
  } else {
    out += std::to_string(r.precheck_status);
    if (!r.precheck_blocking_check.empty()) out += ", stopped by " + r.precheck_blocking_check;
    out += r.precheck_can_continue == "no" ? " (blocks the update)\n" : "\n";
    if (!r.reason_file_written) {
      // No key=value set was found, so the pre-check removes the file instead of writing it.
      out += "  /tmp/customized_reason: removed, not written\n";
    } else {
      out += "  /tmp/customized_reason would hold:\n";
      for (const auto& [key, value] : r.reason_file) out += "    " + key + "=" + value + "\n";
    }
    for (const auto& m : r.foreign_markers) out += "  removes another user's " + m + "\n";
  }
  out += "\nfull update analysis: status " + std::to_string(r.update_status) + "\n";
  if (r.system_partition_checked) {
    // When the partition's size cannot be measured, the check counts as too small, and the text
    // shows no capacity.
    out += r.system_partition_measured
               ? Format("  system partition: needs %llu KiB, holds %llu KiB: %s\n",
                        static_cast<unsigned long long>(r.system_partition_required_kib),
                        static_cast<unsigned long long>(r.system_partition_capacity_kib),
                        r.system_partition_fits ? "fits" : "too small")
               : Format("  system partition: needs %llu KiB, its size cannot be found: too small\n",
                        static_cast<unsigned long long>(r.system_partition_required_kib));
  }
  if (r.upgrade_path_checked) {
    // An accepted path shows the log line its check produced; a refused one shows only the code.
    out += r.upgrade_path_result == 0 ? "  upgrade path: accepted (\"" + r.upgrade_path_log_line + "\")\n"
                                      : Format("  upgrade path: refused with %d\n", r.upgrade_path_code);
  }
  if (r.model_matches) out += std::string("  model: ") + (*r.model_matches ? "matches" : "does not match") + "\n";
  if (r.volume_checked) {
    out += Format("  data volume: more than %llu KiB free needed: %s\n",
                  static_cast<unsigned long long>(r.volume_need_kib), r.volume_room ? "found" : "not found");
  }
  if (r.system_on_disk_unchecked) out += "  system on disk: not checked (needs the root partition mounted)\n";
  if (r.vm_cluster_prepare_asked) out += "  virtual-machine cluster: its preparation would be asked (not run here)\n";
  if (!r.extramsg.empty()) out += "  extramsg: " + r.extramsg + "\n";
  if (r.plan) out += "\n" + PlanText(*r.plan);
  if (!r.reasons.empty()) {
    out += "\nreasons:\n";
    for (const auto& reason : r.reasons) {
      out += Format("  %s [%d, %s]: ", reason.check.c_str(), reason.status, reason.blocking ? "blocking" : "warning") +
             reason.text + "\n";
    }
  }
  if (with_log) {
    out += "\nlog:\n";
    for (const auto& line : r.log) out += "  " + line + "\n";
  }
  out += Format("\nexpected exit status: %d\n", r.status);
  return out;
}

// Same content as ExplainText, in a fixed JSON shape. Sections whose check did not run are added
// as JSON null rather than left out, so every key is present. Unlike the text, the log is always
// included.
std::string ExplainJson(const ExplainResult& r) {
  // The root owns every object added under it, so the whole tree is freed at return. The output is
  // copied into a std::string first, because json-c's string buffer belongs to the object.
  const std::unique_ptr<json_object, JsonPut> root(json_object_new_object());
  json_object* o = root.get();
  json_object_object_add(o, "ok", json_object_new_boolean(r.ok));
  if (!r.ok) {
    json_object_object_add(o, "error", JsonString(r.error));
    return std::string(json_object_to_json_string_ext(o, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE)) +
           "\n";
  }
  json_object_object_add(o, "status", json_object_new_int(r.status));
  // Null in a network install, where the pre-check is not run.
  json_object_object_add(o, "precheck_status", r.precheck_run ? json_object_new_int(r.precheck_status) : nullptr);
  json_object_object_add(o, "update_status", json_object_new_int(r.update_status));
  json_object_object_add(o, "update_dir", JsonString(r.update_dir));
  json_object_object_add(o, "network_install", json_object_new_boolean(r.network_install));
  json_object_object_add(o, "language", JsonString(r.language));
  json_object_object_add(o, "volume", JsonString(r.volume));

  json_object* pre = json_object_new_object();
  json_object_object_add(pre, "run", json_object_new_boolean(r.precheck_run));
  json_object_object_add(pre, "passive_node", json_object_new_boolean(r.precheck_passive_node));
  json_object_object_add(pre, "blocking_check", JsonString(r.precheck_blocking_check));
  json_object_object_add(pre, "can_continue", JsonString(r.precheck_can_continue));
  json_object* reason = json_object_new_object();
  json_object_object_add(reason, "written", json_object_new_boolean(r.reason_file_written));
  json_object_object_add(reason, "lines", Pairs(r.reason_file, "key", "value"));
  json_object_object_add(reason, "text", JsonString(r.reason_file_text));
  json_object_object_add(pre, "reason_file", reason);
  json_object_object_add(pre, "warnings", Pairs(r.warnings, "kind", "text"));
  json_object* markers = json_object_new_array();
  for (const auto& m : r.foreign_markers) json_object_array_add(markers, JsonString(m));
  json_object_object_add(pre, "foreign_markers_removed", markers);
  json_object_object_add(o, "precheck", pre);

  json_object* up = json_object_new_object();
  json_object_object_add(up, "status", json_object_new_int(r.update_status));
  json_object_object_add(up, "extramsg", r.extramsg.empty() ? nullptr : JsonString(r.extramsg));
  json_object* archive = json_object_new_object();
  json_object_object_add(archive, "read", json_object_new_boolean(r.archive_read));
  json_object_object_add(archive, "model", JsonString(r.archive_model));
  json_object_object_add(archive, "version", JsonString(r.archive_version));
  json_object_object_add(archive, "buildnumber", json_object_new_int(r.archive_build));
  json_object_object_add(up, "archive", archive);
  json_object* installed = json_object_new_object();
  json_object_object_add(installed, "read", json_object_new_boolean(r.installed_read));
  json_object_object_add(installed, "model", JsonString(r.installed_model));
  json_object_object_add(installed, "version", JsonString(r.installed_version));
  json_object_object_add(installed, "buildnumber", json_object_new_int(r.installed_build));
  json_object_object_add(up, "installed", installed);
  json_object* sys = nullptr;
  if (r.system_partition_checked) {
    sys = json_object_new_object();
    json_object_object_add(sys, "needed_kib", json_object_new_uint64(r.system_partition_required_kib));
    json_object_object_add(sys, "capacity_kib",
                           r.system_partition_measured ? json_object_new_uint64(r.system_partition_capacity_kib)
                                                       : nullptr);
    json_object_object_add(sys, "fits", json_object_new_boolean(r.system_partition_fits));
  }
  json_object_object_add(up, "system_partition", sys);
  json_object* path = nullptr;
  if (r.upgrade_path_checked) {
    path = json_object_new_object();
    json_object_object_add(path, "accepted", json_object_new_boolean(r.upgrade_path_result == 0));
    json_object_object_add(path, "code", json_object_new_int(r.upgrade_path_code));
    json_object_object_add(path, "log_line", JsonString(r.upgrade_path_log_line));
  }
  json_object_object_add(up, "upgrade_path", path);
  json_object_object_add(up, "model_matches", r.model_matches ? json_object_new_boolean(*r.model_matches) : nullptr);
  json_object* vol = nullptr;
  if (r.volume_checked) {
    vol = json_object_new_object();
    json_object_object_add(vol, "more_than_kib", json_object_new_uint64(r.volume_need_kib));
    json_object_object_add(vol, "room", json_object_new_boolean(r.volume_room));
  }
  json_object_object_add(up, "data_volume", vol);
  json_object_object_add(up, "system_on_disk",
                         JsonString(r.system_on_disk_unchecked ? "not checked" : "not needed"));
  json_object_object_add(up, "vm_cluster_prepare_asked", json_object_new_boolean(r.vm_cluster_prepare_asked));
  json_object_object_add(o, "update", up);

  json_object* reasons = json_object_new_array();
  for (const auto& x : r.reasons) {
    json_object* e = json_object_new_object();
    json_object_object_add(e, "check", JsonString(x.check));
    json_object_object_add(e, "status", json_object_new_int(x.status));
    json_object_object_add(e, "blocking", json_object_new_boolean(x.blocking));
    json_object_object_add(e, "text", JsonString(x.text));
    json_object_array_add(reasons, e);
  }
  json_object_object_add(o, "reasons", reasons);
  if (r.plan) {
    // PlanJson adds its own "plan" member to o.
    PlanJson(*r.plan, o);
  } else {
    json_object_object_add(o, "plan", nullptr);
  }
  json_object* log = json_object_new_array();
  for (const auto& line : r.log) json_object_array_add(log, JsonString(line));
  json_object_object_add(o, "log", log);
  return std::string(json_object_to_json_string_ext(o, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE)) +
         "\n";
}

// Runs Explain and renders the result, in this process when the root is empty or "/", and
// otherwise in a forked child chrooted into options.root. out.status is the expected exit status,
// out.ok whether the evaluation ran, and out.output the rendered answer.
ExplainOutput ExplainCommand(const ExplainOptions& options, bool json, bool with_log) {
  ExplainOutput out;
  const auto render = [&](const ExplainResult& r) { return json ? ExplainJson(r) : ExplainText(r, with_log); };
  if (options.root.empty() || options.root == "/") {
    const ExplainResult r = Explain(options);
    out.ok = r.ok;
    out.error = r.error;
    out.status = r.status;
    out.output = render(r);
    return out;
  }
  // chroot needs root, so the command is refused here with a plain message instead of failing in
  // the child.
  if (::geteuid() != 0) {
    out.error = "--root needs root (the tree is entered with chroot)";
    return out;
  }
  int fds[2];
  // O_CLOEXEC keeps both ends out of any program started by exec in either process.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.error = std::string("pipe: ") + std::strerror(errno);
    return out;
  }
  // Both ends are closed on every return, including the fork failure just below.
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) {
    out.error = std::string("fork: ") + std::strerror(errno);
    return out;
  }
  if (pid == 0) {
    // The child: enter the tree, evaluate, send "<status>\n<ok>\n" and the rendered answer.
    readEnd.reset();
    // The child has closed its read end and keeps only the write end for its message.
    std::string message;
    if (::chroot(options.root.c_str()) != 0 || ::chdir("/") != 0) {
      message = "1\n0\ncannot enter the tree " + options.root + ": " + std::strerror(errno) + "\n";
    } else {
      ExplainOptions inside = options;
      inside.root = "/";
      // After chroot the working directory is the tree's root. Making a relative dir absolute here
      // stops Explain from joining it onto "/" as "//dir".
      if (!inside.dir.empty() && inside.dir.front() != '/') inside.dir = "/" + inside.dir;
      const ExplainResult r = Explain(inside);
      // The message is the status line, the ok line ("1" or "0"), then the rendered answer or the
      // error. For example, "0\n1\n<text>", or "1\n0\ncannot enter the tree ..." when chroot
      // fails.
      message = std::to_string(r.status) + "\n" + (r.ok ? "1\n" : "0\n") + (r.ok ? render(r) : r.error + "\n");
    }
    // The child leaves with _exit, which skips atexit handlers and the flushing of stdio buffers
    // copied from the parent, so nothing the parent buffered is written twice. Its exit code tells
    // whether the whole message was sent.
    const bool sent = WriteAll(writeEnd.get(), message.data(), message.size());
    ::_exit(sent ? 0 : 1);
  }
  // The parent must close its write end, or the read loop below would never see end of file after
  // the child exits.
  writeEnd.reset();
  std::string got;
  char buf[65536];
  // Reads until end of file, retrying after EINTR. Any other read error stops with what has
  // arrived, and the checks below then decide.
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  const size_t first = got.find('\n');
  const size_t second = first == std::string::npos ? first : got.find('\n', first + 1);
  // Fails when the child did not exit with 0 (for example, its write failed) or when the message
  // lacks its two header lines.
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0 || second == std::string::npos) {
    out.error = "the evaluation in the tree " + options.root + " failed";
    return out;
  }
  // atoi gives 0 for a malformed status line.
  out.status = std::atoi(got.substr(0, first).c_str());
  out.ok = got.substr(first + 1, second - first - 1) == "1";
  if (out.ok) {
    out.output = got.substr(second + 1);
  } else {
    // The child's error text, with the trailing newlines it was sent with removed.
    out.error = got.substr(second + 1);
    while (!out.error.empty() && out.error.back() == '\n') out.error.pop_back();
  }
  return out;
}

}  // namespace oxn::archive
