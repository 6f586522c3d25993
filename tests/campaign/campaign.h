// The crash campaign of the boot media: a full update with a real boot archive is run in the
// appliance sandbox under oxn-crashtrace, which numbers the mutating system calls of the whole
// process tree; at a chosen call the tree is killed, the call fails with ENOSPC or EIO, or the tree
// is frozen while the boot partition's image is copied (a power cut). Each point is then
// classified (boot partition 2, the backup folder "nimbb@ckup", the target volume) and, except
// after a power cut, the update is run again without faults.
//
// The invariant checked at every point:
//   - after the fault, boot partition 2 verifies against its own "checksum.nimb" and holds the
//     complete old or the complete new set, or the backup folder holds the complete old set;
//   - a run that reports success (the faulted one or the re-run) leaves the partition verified
//     with the new set and the placed system archive with its checksum line complete;
//   - the re-run without faults (no manual clean-up) ends 0 with the new set verified.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace oxn_campaign {

enum class Fault { kKill, kEnospc, kEio, kPowerCut };
const char* FaultName(Fault fault);

// move: a partition from a first installation (no "vender"), the system archive moved to the
// target volume. vender: the partition holds "vender" from an earlier update, the archive is
// decompressed onto the target volume.
enum class Variant { kMove, kVender };
const char* VariantName(Variant variant);

// Paths of the built tools on the host; they are copied into each sandbox.
struct Tools {
  std::string tracer;     // oxn-crashtrace
  std::string bootcheck;  // oxn-bootcheck
};

// A file as oxn-bootcheck describes it: "SIZE HASH".
using FileSet = std::map<std::string, std::string>;

// One numbered mutating call of the clean run: "pid<TAB>call<TAB>detail".
struct Call {
  long n = 0;
  std::string text;
  bool OnBootPartition() const;  // writes to a file under "/tmp/bootmnt"
  bool OnTargetVolume() const;   // writes to a file under "/volume1"
};

// The clean run of a variant: its numbered calls and what it starts from and ends with.
struct Baseline {
  Variant variant = Variant::kMove;
  std::vector<Call> calls;
  FileSet old_set;      // boot partition 2 before the update
  FileSet new_set;      // boot partition 2 after the clean update
  std::string archive;  // the placed system archive's name on the target volume
  std::string archive_file;  // its "SIZE HASH"
  long first_mount = 0, last_umount = 0;  // the flash window (numbers of the calls)
};

[[nodiscard]] std::optional<Baseline> Count(Variant variant, const Tools& tools, std::string* error);

struct Outcome {
  Variant variant = Variant::kMove;
  Fault fault = Fault::kKill;
  long point = 0;
  std::string call;   // the numbered call at the point
  std::string retry;  // for a fault followed by a failing retry: that retry's fault, else ""
  int status = -1;    // the faulted run (the failing retry's, when there is one)
  std::string partition;  // old / new / mixed(...) / unreadable
  bool verifies = false;
  std::string fsck;       // power cut: e2fsck -fn of the copy
  std::string backup;     // absent / old set / partial(...)
  std::string target;     // archive and checksum line on the target volume
  bool target_complete = false;
  int rerun_status = -1;  // -1: no re-run (power cut)
  std::string rerun;      // what the re-run left
  std::vector<std::string> broken;  // violations of the invariant
};

// One point: fault at the call numbered point of the clean run, then a clean re-run.
[[nodiscard]] Outcome RunPoint(const Baseline& base, Fault fault, long point, const Tools& tools);
// A kill at point, then a retry whose boot_write-th write to the boot partition fails with
// retry_fault (ENOSPC or EIO), then a clean run.
[[nodiscard]] Outcome RunRetry(const Baseline& base, long point, Fault retry_fault, long boot_write,
                               const Tools& tools);

// The points of a campaign: every call for kills and power cuts, the writes to the boot
// partition and the target volume for ENOSPC and EIO, the kills inside the flash window for the
// failing retries; every stride-th of each.
struct Plan {
  Fault fault;
  long point;
  std::optional<Fault> retry;  // set: a kill at point followed by a retry failing with it
};
[[nodiscard]] std::vector<Plan> FullPlan(const Baseline& base, long stride);
// A bounded sample: a few dozen points spread over the flash window and the archive placement.
[[nodiscard]] std::vector<Plan> SamplePlan(const Baseline& base);
[[nodiscard]] Outcome RunPlan(const Baseline& base, const Plan& plan, const Tools& tools);

[[nodiscard]] std::string TableHeader();
[[nodiscard]] std::string TableRow(const Outcome& outcome);
// Counts per variant and fault: points, partition classes, backup classes, re-runs, broken.
[[nodiscard]] std::string Summary(const std::vector<Outcome>& outcomes);

}  // namespace oxn_campaign
