// The archive tool's library: lays out an update directory as `updater` reads it (create),
// checks one as the updater and a release engineer would (verify), describes one (info), and
// tells what the updater would do with one on this appliance (explain).
// Each command is a function that returns a result value; the command line (main.cpp) only
// prints it. Nothing here changes the appliance it runs on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/explain_plan.h"

namespace oxn::archive {

// The four size fields of VERSION, in KiB, as the updater compares them.
struct Sizes {
  std::int64_t extract = 0;         // "extractsize": the decompressed system archive
  std::int64_t package = 0;         // "packageextractsize": the "packages" tree
  std::int64_t indexdb = 0;         // "indexdbextractsize": the decompressed index database
  std::int64_t nimbhdpackimg = 0;   // "nimbhdpackimgextractsize": the decompressed hardware pack image
};

// ---- create ----

struct CreateOptions {
  std::string out;                                        // the update directory to make; must not exist
  std::string version_file;                               // VERSION whose identity fields are taken
  std::vector<std::pair<std::string, std::string>> set;   // key=value, applied after version_file
  std::string system_tree;                                // tree packed into "hda1.tgz"
  std::string system_file;                                // or an "hda1.tgz" taken as given
  std::string boot_dir;                                   // boot images and other top-level files
  std::string packages_dir;                               // becomes "packages"
  std::string indexdb;                                    // becomes "indexdb.txz"
  std::string hdpack;                                     // becomes "nimbhdpack_img.txz"
  std::string updater;                                    // becomes "updater"
  std::string texts_dir;                                  // becomes "texts"
  std::uint32_t threads = 0;                              // compression threads; 0: online CPUs
  // Called now and then during long work with a stage name and the bytes done so far.
  std::function<void(const char* stage, std::uint64_t bytes)> progress;
};

struct CreateResult {
  bool ok = false;
  std::string error;           // why create refused or failed (nothing was left behind)
  Sizes sizes;                 // the size fields written
  std::vector<std::string> listed;  // names in "checksum.nimb", in list order
};

[[nodiscard]] CreateResult Create(const CreateOptions& options);

// ---- verify ----

struct VerifyResult {
  std::vector<std::string> findings;  // one line each, stable wording
  [[nodiscard]] bool ok() const { return findings.empty(); }
};

[[nodiscard]] VerifyResult Verify(const std::string& dir);

// ---- info ----

struct BootFileInfo {
  std::string name;       // name in the archive
  std::string part_name;  // name on the boot partition
  bool required = false;
  bool present = false;
  std::int64_t size = 0;  // bytes, when present
  std::string action;     // "installed", "removed from the partition" or "installed on eMMC-boot models"
};

struct HookInfo {
  std::string kind;     // "pre" or "post"
  int row = 0;          // 1-based row of its table
  std::string action;   // the hook's name
  std::string type;     // "hard" or "soft"
  std::uint32_t build_threshold = 0;  // 0: runs on every installed build
  std::string runs_on;  // "every installed build" or "installed builds up to N"
};

struct InfoResult {
  bool ok = false;
  std::string error;                              // set when VERSION cannot be read at all
  std::map<std::string, std::string> version;     // every key of VERSION
  std::string model;                              // "unique"
  std::string product_version;
  int major = 0, minor = 0, build = 0, oxn_version = 0;
  Sizes sizes;
  std::vector<BootFileInfo> boot_files;
  std::vector<std::pair<std::string, std::int64_t>> companions;  // name, bytes (trees: sum of files)
  std::vector<HookInfo> hooks;
};

[[nodiscard]] InfoResult Info(const std::string& dir);
[[nodiscard]] std::string InfoText(const InfoResult& info);
[[nodiscard]] std::string InfoJson(const InfoResult& info);

// ---- explain ----

struct ExplainOptions {
  std::string dir;                  // the update directory (the updater runs as DIR/updater)
  std::string root = "/";           // the appliance tree; another than "/" is entered by a child
  std::string language = "enu";     // of the pre-check's texts (as updater -l)
  std::string volume = "/volume1";  // target volume (as updater -v)
  bool force_decompress = false;    // as updater -x
};

// One thing that refuses the update or needs the user's attention.
struct ExplainReason {
  std::string check;      // the check's name
  int status = 0;         // the status it gives
  bool blocking = false;  // the update does not go on
  std::string text;       // the user's text (catalogue or "extramsg"), or a plain sentence
};

struct ExplainResult {
  bool ok = false;
  std::string error;  // why nothing could be explained (options, --root)
  std::string update_dir;
  bool network_install = false;
  std::string language, volume;

  // The compatibility pre-check (updater -p); not run in a network install.
  bool precheck_run = false;
  int precheck_status = 0;
  bool precheck_passive_node = false;  // answers 0 and leaves the reason file as it is
  std::string precheck_blocking_check;
  std::string precheck_can_continue;   // as the reason file would say it ("" when absent)
  bool reason_file_written = false;    // else it is removed (or, on a passive node, untouched)
  std::vector<std::pair<std::string, std::string>> reason_file;  // its lines, in order
  std::string reason_file_text;                                 // its bytes
  std::vector<std::pair<std::string, std::string>> warnings;     // kind, text
  std::vector<std::string> foreign_markers;  // another user's markers the pre-check removes

  // The full update's analysis.
  int update_status = 0;
  std::string extramsg;  // what "/tmp/update.message" would say under "extramsg"
  bool archive_read = false, installed_read = false;
  std::string archive_model, installed_model;
  int archive_build = 0, installed_build = 0;
  std::string archive_version, installed_version;
  std::optional<bool> model_matches;
  bool system_partition_checked = false, system_partition_measured = false, system_partition_fits = false;
  std::uint64_t system_partition_required_kib = 0, system_partition_capacity_kib = 0;
  bool upgrade_path_checked = false;
  int upgrade_path_result = 0, upgrade_path_code = 0;
  std::string upgrade_path_log_line;  // the update log's line of an accepted path
  bool volume_checked = false, volume_room = false;
  std::uint64_t volume_need_kib = 0;
  bool system_on_disk_unchecked = false;  // network install: needs the root partition mounted
  bool vm_cluster_prepare_asked = false;  // the cluster's preparation would be run (never here)

  // What the update would do beyond its checks (archive/explain_plan.h); made when the update
  // directory can be entered.
  std::optional<PlanResult> plan;

  int status = 0;  // predicted exit status: 62 when the pre-check blocks, else update_status
  std::vector<ExplainReason> reasons;
  std::vector<std::string> log;  // the updater's log lines of the evaluation (not sent to syslog)
};

// Runs the updater's own evaluations in this process against "/" (options.root is ignored):
// nothing is written, removed, mounted or logged to syslog.
[[nodiscard]] ExplainResult Explain(const ExplainOptions& options);
[[nodiscard]] std::string ExplainText(const ExplainResult& result, bool with_log);
[[nodiscard]] std::string ExplainJson(const ExplainResult& result);

struct ExplainOutput {
  bool ok = false;
  std::string error;
  int status = 0;      // the predicted exit status
  std::string output;  // the text or the JSON
};

// The command: Explain in this process for root "/", else in a child chrooted into options.root
// (needs root), whose rendered answer and status come back through a pipe.
[[nodiscard]] ExplainOutput ExplainCommand(const ExplainOptions& options, bool json, bool with_log);

}  // namespace oxn::archive
