// The plan of `oxn-archive explain`: what a full update from an update directory would do to this
// appliance beyond its checks, worked out with the updater's own rules and tables and without
// changing anything: the copy stage's decompress-or-move choice, what the flash stage would do to
// each file of boot partition 2 (read in a private mount namespace of a short-lived child), the
// room that the backup of the boot files takes on the target volume, and the hooks that would run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct json_object;

namespace oxn::archive {

// The copy stage: "hda1.tgz" decompressed to "NimbUpgrade.tar" or moved as "NimbUpgrade.tar.gz".
struct CopyPlan {
  bool archive_present = false;  // the update directory holds "hda1.tgz"
  bool version_read = false;     // VERSION passed the updater's reader (its sizes are used)
  bool decompress = false;
  std::string why;               // "forced by -x", "room", "short", "bad sizes", "no statfs", or
                                 // "no sizes" (VERSION unreadable: undecided)
  std::int64_t need_kib = 0;     // the four sizes of VERSION summed
  std::optional<std::uint64_t> required_kib;  // need + 10240, when the rule compared
  std::optional<std::uint64_t> free_kib;      // the target volume's free KiB as the copy stage
                                              // would see it (after the boot-file backup)
  std::optional<std::uint64_t> free_now_kib;  // the target volume's free KiB now
};

// What the flash stage would do to one file of boot partition 2.
enum class BootAction {
  kReplaced,   // the archive's file is copied over a different one
  kAdded,      // the archive's file is copied where the partition has none
  kUnchanged,  // copied over a file with the same content
  kRemoved,    // the file is removed from the partition
  kSkipped,    // the archive lacks the row's file: the partition's file is left as it is
  kLeft,       // a file of no row (or one the new list no longer names): left as it is
};
[[nodiscard]] const char* BootActionName(BootAction action);

struct BootFilePlan {
  std::string name;                     // the name on the partition
  BootAction action = BootAction::kLeft;
  std::optional<std::uint64_t> old_size;  // bytes on the partition now
  std::optional<std::uint64_t> new_size;  // bytes after the update (the archive's file, or the new list)
  std::string note;                      // why, when it is not obvious
};

struct BootPlan {
  bool flash_runs = true;          // false: "noflashupdate" in the update directory
  bool partition_read = false;     // boot partition 2 could be read
  std::string read_error;          // why it could not
  std::string stop;                // set when the flash stage would end the run before changing
                                   // the partition (a required file missing)
  std::vector<BootFilePlan> files;     // the partition's files and the archive's, in table order,
                                       // then the files of no row
  std::vector<std::string> new_list;   // the names of the partition's new "checksum.nimb"
  std::vector<std::string> unlisted;   // boot-table rows that select no line of the archive's list
                                       // (the install would fail on them)
};

// The backup of the boot files into "<target volume>/nimbb@ckup" before the install.
struct BackupPlan {
  std::string folder;
  bool runs = false;                 // the flash stage would back up (and the partition was read)
  std::vector<std::pair<std::string, std::uint64_t>> files;  // name on the partition, bytes
  std::uint64_t bytes = 0;           // the files' sizes summed
  std::uint64_t growth_kib = 0;      // what the copies add to the volume's use (blocks, less the
                                     // copies of an earlier run that they replace)
  std::optional<std::uint64_t> free_kib;  // the target volume's free KiB now
};

struct HookPlan {
  std::string kind;     // "pre" or "post"
  int row = 0;          // 1-based row of its table
  std::string action;   // the hook's name
  std::string type;     // "hard" or "soft"
  std::uint32_t build_threshold = 0;
  bool runs = false;    // selected for the installed build
};

struct PlanResult {
  std::string dir;
  std::string target_volume;
  int installed_build = 0;
  bool emmc_boot = false;
  bool force_decompress = false;
  std::vector<std::string> errors;  // what could not be worked out
  CopyPlan copy;
  BootPlan boot;
  BackupPlan backup;
  std::vector<HookPlan> hooks;
};

// What the full update from the update directory dir would do to this appliance beyond its
// checks. installed_build: the installed system's build (the hooks are chosen by it);
// target_volume as -v gives it; emmc_boot: the model boots from eMMC; force_decompress: -x.
// Changes nothing: no file is written, boot partition 2 is read in a private mount namespace of
// a child process (never at "/tmp/bootmnt", without the boot lock).
[[nodiscard]] PlanResult ExplainPlan(const std::string& dir, int installed_build, const std::string& target_volume,
                                     bool emmc_boot, bool force_decompress = false);
// Readable lines.
[[nodiscard]] std::string PlanText(const PlanResult& plan);
// Adds "plan": {...} to the object into.
void PlanJson(const PlanResult& plan, struct json_object* into);

}  // namespace oxn::archive
