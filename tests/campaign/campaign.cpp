// The crash campaign of the boot media (see campaign.h).
#include "tests/campaign/campaign.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "archive/writer.h"
#include "sim/boot_archive.h"
#include "sim/sandbox.h"
#include "tests/driver/driver_fixture.h"

namespace oxn_campaign {
namespace {

using oxn_test::kUpdateDir;

// Installed in every sandbox by Prepare from the host path in Tools.tracer; Trace runs the updater
// under it.
constexpr char kTracer[] = "/usr/local/bin/oxn-crashtrace";
// Installed next to the tracer; LookAt runs it for every look at the boot partition, a dump
// directory or the target volume.
constexpr char kBootcheck[] = "/usr/local/bin/oxn-bootcheck";
// The tracer writes the numbered call list here, and Trace reads it back after the run ends; it is
// also read when the run failed or was killed.
constexpr char kList[] = "/run/crashtrace.list";
// Filled by the --freeze shell command of a power cut, then checked with e2fsck and dumped with
// debugfs by ClassifyAfterFault.
constexpr char kImageCopy[] = "/tmp/crash-pc.img";
constexpr char kDumpDir[] = "/tmp/crash-pcdump";
// ClassifyBackup reports "absent" unless this folder exists, and compares each old-set file inside
// it.
constexpr char kBackup[] = "/volume1/nimbb@ckup";
// The calls that write file data, for a failing retry's fault.
constexpr char kDataWrites[] = "write,pwrite64,writev,pwritev,pwritev2,copy_file_range,sendfile,ftruncate";
constexpr char kPayloadLine[] = "oxn system archive payload\n";
// 256 << 10 = 262144 bytes, the size the vender payload is cut to.
constexpr std::size_t kPayloadSize = 256 << 10;

// Deterministic content: numbered lines carrying the tag, cut at size.
std::string Blob(const std::string& tag, std::size_t size) {
  std::string out;
  // Lines are appended until the size is reached, then the string is cut, so the size is exact and
  // an empty string comes back for size 0. Example: Blob("a", 5) builds "a 0\na 1\n" (8 bytes) and
  // cuts it to "a 0\na".
  for (int i = 0; out.size() < size; ++i) out += tag + " " + std::to_string(i) + "\n";
  out.resize(size);
  return out;
}

// "SIZE HASH" as oxn-bootcheck prints it (FNV-1a 64).
std::string Describe(const std::string& content) {
  // The FNV-1a 64 offset basis; the multiplier below is the FNV-1a 64 prime.
  std::uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : content) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[64];
  // Size in decimal, hash as 16 zero-padded hex digits: the same text LookAt stores per file, so
  // FileSet values and Describe results compare as plain strings.
  std::snprintf(buf, sizeof buf, "%zu %016" PRIx64, content.size(), h);
  return buf;
}

// The kMove set has three files, the kVender set has the same three plus "vender".
std::map<std::string, std::string> OldFiles(Variant v) {
  std::map<std::string, std::string> f = {{"zImage", Blob("old kernel", 24 << 10)},
                                          {"rd.gz", Blob("old ram disk", 40 << 10)},
                                          {"grub_cksum.nimb", "old grub checksums\n"}};
  if (v == Variant::kVender) f["vender"] = Blob("old vendor data", 2 << 10);
  return f;
}

// This always includes "vender", so in the move variant the clean update adds a file that the old
// set lacks.
std::map<std::string, std::string> NewFiles() {
  return {{"zImage", Blob("new kernel", 32 << 10)},
          {"rd.gz", Blob("new ram disk", 48 << 10)},
          {"grub_cksum.nimb", "new grub checksums\n"},
          {"vender", Blob("new vendor data", 3 << 10)}};
}

// The content is deterministic, which Count relies on: it calls this again to get the expected
// "SIZE HASH" of the placed archive.
std::string ArchivePayload(Variant v) {
  if (v == Variant::kMove) return Blob("compressed system archive", 64 << 10);
  std::string out;
  while (out.size() < kPayloadSize) out += kPayloadLine;
  out.resize(kPayloadSize);
  return out;
}

std::optional<sim::Scenario> MakeScenario(Variant v, std::string* error) {
  sim::Scenario s = oxn_test::NormalAppliance();
  s.files.erase("/volume1/nimbb@ckup/zImage");  // no backup folder left from an earlier run
  // The scenario's disks are replaced by a single 8 MiB boot partition, "/dev/nimbboot2", holding
  // the variant's old files.
  s.disks = {sim::BootPartition("/dev/nimbboot2", OldFiles(v))};
  s.disks[0].size_bytes = 8 << 20;
  s.run_timeout_s = 120;
  if (v == Variant::kVender) {
    // The update directory as create makes it: the new boot set, the system archive in one
    // block at level 0, and sizes computed from them, which fit the volume, so the archive is
    // decompressed. Made once: create samples the list at random offsets, and every run of the
    // campaign must see the same new set as the first.
    static std::optional<sim::Scenario> created;
    if (!created) {
      const auto xz = oxn::archive::XzCompress(ArchivePayload(v), {0, 0, 0, 0}, error);
      if (!xz) return std::nullopt;
      sim::ArchiveInputs in;
      in.set = {{"unique", "nimb_x86_64_ds1"}, {"majorversion", "7"}, {"minorversion", "2"},
                {"buildphase", "GM"},          {"buildnumber", "64570"}, {"productversion", "7.2"}};
      in.boot = NewFiles();
      in.system = *xz;
      if (!sim::AddCreatedArchive(s, in, error)) return std::nullopt;
      created = s;
    }
    return created;
  }
  // move: "hda1.tgz" is no xz data and the sizes are 0, so the copy stage moves it as it is
  // (create refuses both, so this directory is made by hand).
  for (const auto& [name, content] : oxn_test::NewBootFiles()) s.files.erase(kUpdateDir + "/" + name);
  sim::AddBootArchive(s, kUpdateDir, NewFiles());
  s.files[kUpdateDir + "/VERSION"] =
      "unique=\"nimb_x86_64_ds1\"\nmajorversion=\"7\"\nminorversion=\"2\"\nbuildphase=\"GM\"\n"
      "buildnumber=\"64570\"\nproductversion=\"7.2\"\nextractsize=\"0\"\npackageextractsize=\"0\"\n"
      "indexdbextractsize=\"0\"\nnimbhdpackimgextractsize=\"0\"\n";
  // The move payload is plain text, so the copy stage moves it unchanged and ClassifyTarget can
  // compare it byte for byte with the placed archive.
  s.files[kUpdateDir + "/hda1.tgz"] = ArchivePayload(v);
  return s;
}

// Reads the whole file in binary mode; nullopt only when it cannot be opened.
std::optional<std::string> ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A sandbox of the variant with the tools installed and the archive in place.
std::unique_ptr<sim::Sandbox> Prepare(Variant v, const Tools& tools, std::string* error) {
  // Each call builds a fresh sandbox, so every point of the campaign starts from the same state as
  // the clean run.
  const auto scenario = MakeScenario(v, error);
  if (!scenario) return nullptr;
  auto box = sim::Sandbox::Create(*scenario, error);
  if (!box) return nullptr;
  const auto tracer = ReadHostFile(tools.tracer);
  const auto bootcheck = ReadHostFile(tools.bootcheck);
  // Both tools are installed executable (0755); any failure to read or install one yields nullptr
  // with the host paths in the error.
  if (!tracer || !bootcheck || !box->WriteFile(kTracer, *tracer, 0755) ||
      !box->WriteFile(kBootcheck, *bootcheck, 0755)) {
    *error = "cannot install the tools " + tools.tracer + " and " + tools.bootcheck;
    return nullptr;
  }
  return box;
}

// ok is set only when a "verify" line was parsed; verify stays -1 otherwise, which keeps "no
// verdict" apart from code 0.
struct Look {
  bool ok = false;
  FileSet files;
  int verify = -1;
  std::string error;
};

// The bootcheck output is parsed line by line: "file NAME SIZE HASH" becomes files[NAME] = "SIZE
// HASH", and "verify 0xCODE" sets the code and ok. Any other line, such as "unreadable NAME", is
// skipped. On a non-zero exit only the error output is kept and ok stays false.
Look LookAt(sim::Sandbox& box, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kBootcheck};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = box.Run(argv);
  Look look;
  if (r.status != 0) {
    look.error = r.err;
    return look;
  }
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind, name, size, hash;
    words >> kind;
    if (kind == "file" && (words >> name >> size >> hash)) look.files[name] = size + " " + hash;
    if (kind == "verify") {
      std::string code;
      words >> code;
      // strtol with base 16 accepts the "0x" prefix, so "verify 0x0000" gives 0.
      look.verify = static_cast<int>(std::strtol(code.c_str(), nullptr, 16));
      look.ok = true;
    }
  }
  return look;
}

struct TraceRun {
  int status = -1;
  std::vector<Call> calls;
  std::string hit;  // the call at the point ("" when not reached)
  std::string err;
};

// The command is: tracer --list LIST, then the fault options, then "--", then the updater of the
// update directory. The status and error output come from the traced run; the calls come from the
// list file.
TraceRun Trace(sim::Sandbox& box, const std::vector<std::string>& fault) {
  std::vector<std::string> argv = {kTracer, "--list", kList};
  argv.insert(argv.end(), fault.begin(), fault.end());
  argv.insert(argv.end(), {"--", kUpdateDir + "/updater"});
  const auto r = box.Run(argv, kUpdateDir);
  TraceRun run;
  run.status = r.status;
  run.err = r.err;
  // A missing list reads as empty, giving no calls and an empty hit.
  std::istringstream in(box.ReadFile(kList).value_or(""));
  long hit = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("hit ")) {
      // A later "hit" line overwrites an earlier one.
      hit = std::strtol(line.c_str() + 4, nullptr, 10);
      continue;
    }
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    Call c;
    // Each list line is "NUMBER<TAB>rest"; the rest gets a "pid " prefix and its tabs become
    // spaces. For example "17\t412\topenat\tX" yields n 17 and text "pid 412 openat X".
    c.n = std::strtol(line.c_str(), nullptr, 10);
    c.text = "pid " + line.substr(tab + 1);
    std::replace(c.text.begin(), c.text.end(), '\t', ' ');
    run.calls.push_back(c);
  }
  // The hit text is the text of the call whose number equals the hit value; if several calls share
  // that number, the last one wins.
  for (const Call& c : run.calls) {
    if (c.n == hit) run.hit = c.text;
  }
  return run;
}

// The separator goes only between parts: {"a","b"} gives "a,b", and an empty vector gives "".
std::string Join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

// old / new / mixed(name=old|new|other|missing ...), plus "+extra(...)" for files outside both sets.
std::string ClassifyPartition(const FileSet& files, const Baseline& base) {
  // The loop walks the union of the names in the old and new sets. A name absent from the
  // partition counts as like the old set when the old set also lacks it (and the same for the new
  // set).
  std::set<std::string> names;
  for (const auto& [n, d] : base.old_set) names.insert(n);
  for (const auto& [n, d] : base.new_set) names.insert(n);
  bool is_old = true, is_new = true;
  std::vector<std::string> parts;
  for (const std::string& n : names) {
    const auto f = files.find(n);
    const auto o = base.old_set.find(n);
    const auto w = base.new_set.find(n);
    // Example for the move variant: a partition with the three old files and no "vender" is
    // like_old for every name (vender is missing from both), but not like_new for vender, so the
    // class is "old".
    const bool like_old = f == files.end() ? o == base.old_set.end() : o != base.old_set.end() && o->second == f->second;
    const bool like_new = f == files.end() ? w == base.new_set.end() : w != base.new_set.end() && w->second == f->second;
    is_old = is_old && like_old;
    is_new = is_new && like_new;
    // When a file matches both sets, "old" is chosen. A name consistent by absence is still listed
    // as "missing" in the mixed details.
    const char* state = f == files.end() ? "missing" : like_old ? "old" : like_new ? "new" : "other";
    parts.push_back(n + "=" + state);
  }
  std::vector<std::string> extra;
  for (const auto& [n, d] : files) {
    if (names.count(n) == 0) extra.push_back(n);
  }
  // The old class is tested first, so identical old and new sets classify as "old". Names outside
  // both sets never change the class; they only add the "+extra" suffix.
  std::string cls = is_old ? "old" : is_new ? "new" : "mixed(" + Join(parts, " ") + ")";
  if (!extra.empty()) cls += " +extra(" + Join(extra, " ") + ")";
  return cls;
}

bool IsSet(const std::string& cls, const char* set) {
  // This accepts "old", "new" and their "+extra" forms; a "mixed(...)" class never matches.
  return cls == set || cls.starts_with(std::string(set) + " +extra");
}

// absent / old set / partial(missing ...; differs ...).
std::string ClassifyBackup(sim::Sandbox& box, const Baseline& base) {
  if (!box.Exists(kBackup)) return "absent";
  std::vector<std::string> missing, differs;
  // Only the files of the old set are checked; extra files in the backup folder do not change the
  // result. A "vender" that is not found is also looked up as "vendor".
  for (const auto& [name, desc] : base.old_set) {
    std::optional<std::string> content = box.ReadFile(std::string(kBackup) + "/" + name);
    if (!content && name == "vender") content = box.ReadFile(std::string(kBackup) + "/vendor");
    if (!content) {
      missing.push_back(name);
    } else if (Describe(*content) != desc) {
      differs.push_back(name);
    }
  }
  if (missing.empty() && differs.empty()) return "old set";
  std::string out = "partial(";
  if (!missing.empty()) out += "missing " + Join(missing, ",");
  if (!differs.empty()) out += std::string(missing.empty() ? "" : "; ") + "differs " + Join(differs, ",");
  return out + ")";
}

// The placed archive and its checksum line on the target volume.
std::string ClassifyTarget(sim::Sandbox& box, const Baseline& base, bool* complete) {
  // The target is complete only when the archive's "SIZE HASH" equals the expected payload and the
  // volume also verifies (code 0) with a checksum.nimb that names the archive between spaces.
  const Look look = LookAt(box, {"--dir", "/volume1"});
  const auto f = look.files.find(base.archive);
  const bool archive_ok = f != look.files.end() && f->second == base.archive_file;
  const std::string list = box.ReadFile("/volume1/checksum.nimb").value_or("");
  const bool list_ok = look.ok && look.verify == 0 && list.find(" " + base.archive + " ") != std::string::npos;
  *complete = archive_ok && list_ok;
  std::string out = f == look.files.end() ? "no archive" : archive_ok ? "archive" : "damaged archive";
  // An empty list is either an empty file or no file; Exists tells the two apart.
  out += list.empty() ? (box.Exists("/volume1/checksum.nimb") ? ", empty list" : ", no list")
                      : list_ok ? ", list ok" : ", list fails";
  // For the move variant the column also reports whether hda1.tgz is still in the update
  // directory.
  if (base.variant == Variant::kMove) out += box.Exists(kUpdateDir + "/hda1.tgz") ? ", hda1.tgz in upd@te" : ", no hda1.tgz";
  return out;
}

// Partition, backup and target after a fault; the first half of the invariant.
void ClassifyAfterFault(sim::Sandbox& box, const Baseline& base, bool power_cut, Outcome* o) {
  Look part;
  // After a power cut the live partition is not examined. The image copy taken while the tree was
  // frozen is checked read-only with e2fsck, whose exit code is captured through "echo $?", and is
  // then extracted with debugfs rdump.
  if (power_cut) {
    const auto fsck = box.Run({"/bin/sh", "-c", std::string("e2fsck -fn ") + kImageCopy + " >/dev/null 2>&1; echo $?"});
    const int code = std::atoi(fsck.out.c_str());
    o->fsck = code == 0 ? "clean" : "errors(" + std::to_string(code) + ")";
    const auto dump = box.Run({"/bin/sh", "-c",
                               std::string("rm -rf ") + kDumpDir + " && mkdir " + kDumpDir + " && debugfs -R 'rdump / " +
                                   kDumpDir + "' " + kImageCopy + " >/dev/null 2>&1"});
    // If the dump fails, part keeps ok false and the partition is classed "unreadable".
    if (dump.status == 0) part = LookAt(box, {"--dir", kDumpDir});
  } else {
    part = LookAt(box, {"--device", "/dev/nimbboot2"});
  }
  o->partition = part.ok ? ClassifyPartition(part.files, base) : "unreadable";
  o->verifies = part.ok && part.verify == 0;
  o->backup = ClassifyBackup(box, base);
  o->target = ClassifyTarget(box, base, &o->target_complete);

  const bool whole_set = IsSet(o->partition, "old") || IsSet(o->partition, "new");
  // The first clause of the invariant holds when the partition verifies with a whole old or new
  // set, or when the backup folder holds the complete old set. For example, a mixed partition with
  // backup "old set" still holds.
  if (!(o->verifies && whole_set) && o->backup != "old set") {
    o->broken.push_back("partition " + std::string(o->verifies ? "verifies" : "fails its list") + " as " +
                        o->partition + " and the backup folder is " + o->backup);
  }
  // Power cuts are exempt. Any other faulted run that exits 0 must already show the new set
  // verified and a complete target.
  if (!power_cut && o->status == 0 && !(o->verifies && IsSet(o->partition, "new") && o->target_complete)) {
    o->broken.push_back("the faulted run reported success with partition " + o->partition + ", target " + o->target);
  }
}

// The clean re-run and the rest of the invariant.
void Rerun(sim::Sandbox& box, const Baseline& base, Outcome* o) {
  // The re-run has no tracer and no fault, and starts from whatever the faulted run left behind.
  const auto r = box.RunUpdater({});
  o->rerun_status = r.status;
  const Look part = LookAt(box, {"--device", "/dev/nimbboot2"});
  const std::string cls = part.ok ? ClassifyPartition(part.files, base) : "unreadable";
  bool complete = false;
  const std::string target = ClassifyTarget(box, base, &complete);
  const bool verified = part.ok && part.verify == 0 && IsSet(cls, "new");
  if (r.status == 0 && verified && complete) {
    o->rerun = "ok";
    return;
  }
  // part.verify is checked even when part.ok is false; an unreadable partition keeps verify -1 and
  // so also gets " failing its list".
  o->rerun = "status " + std::to_string(r.status) + ", partition " + cls + (part.verify == 0 ? "" : " failing its list") +
             ", target " + target;
  o->broken.push_back("re-run: " + o->rerun);
}

std::vector<std::string> FaultArgs(Fault f, long point) {
  // Every fault is placed with "--at POINT". A power cut adds --freeze with a shell command that
  // copies the partition image to kImageCopy while the tree is held.
  std::vector<std::string> args = {"--at", std::to_string(point)};
  switch (f) {
    case Fault::kKill: args.push_back("--kill"); break;
    case Fault::kEnospc: args.push_back("--enospc"); break;
    case Fault::kEio: args.push_back("--eio"); break;
    case Fault::kPowerCut:
      args.insert(args.end(), {"--freeze", std::string("cat /.sim/images/nimbboot2 > ") + kImageCopy});
      break;
  }
  return args;
}

}  // namespace

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kKill: return "kill";
    case Fault::kEnospc: return "enospc";
    case Fault::kEio: return "eio";
    case Fault::kPowerCut: return "power";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

// Any value other than kMove is named "vender".
const char* VariantName(Variant variant) { return variant == Variant::kMove ? "move" : "vender"; }

// The text must contain " /tmp/bootmnt/", and any call whose text contains "<- /tmp/bootmnt/" is
// excluded even when the plain form also appears.
bool Call::OnBootPartition() const { return text.find(" /tmp/bootmnt/") != std::string::npos && text.find("<- /tmp/bootmnt/") == std::string::npos; }
bool Call::OnTargetVolume() const { return text.find(" /volume1/") != std::string::npos; }

std::optional<Baseline> Count(Variant variant, const Tools& tools, std::string* error) {
  // The clean traced run doubles as a self-check. It fails unless the old partition verifies, the
  // run exits 0, the new partition verifies and the target is complete, so a campaign never starts
  // from a bad baseline.
  auto box = Prepare(variant, tools, error);
  if (!box) return std::nullopt;
  Baseline base;
  base.variant = variant;
  const Look before = LookAt(*box, {"--device", "/dev/nimbboot2"});
  if (!before.ok || before.verify != 0) {
    *error = "the old boot partition does not verify: " + before.error;
    return std::nullopt;
  }
  base.old_set = before.files;
  TraceRun run = Trace(*box, {});
  if (run.status != 0) {
    *error = "the clean update ended " + std::to_string(run.status) + ": " + run.err;
    return std::nullopt;
  }
  base.calls = std::move(run.calls);
  const Look after = LookAt(*box, {"--device", "/dev/nimbboot2"});
  if (!after.ok || after.verify != 0) {
    *error = "the new boot partition does not verify";
    return std::nullopt;
  }
  base.new_set = after.files;
  base.archive = variant == Variant::kMove ? "NimbUpgrade.tar.gz" : "NimbUpgrade.tar";
  base.archive_file = Describe(ArchivePayload(variant));
  // first_mount is the first call that names /tmp/bootmnt and contains " mount " or " move_mount
  // "; last_umount is the last umount2 naming it. If neither is found, both stay 0, and the flash
  // windows in FullPlan and SamplePlan come out empty.
  for (const Call& c : base.calls) {
    const bool boot = c.text.find("/tmp/bootmnt") != std::string::npos;
    const bool mount = c.text.find(" mount ") != std::string::npos || c.text.find(" move_mount ") != std::string::npos;
    if (boot && mount && base.first_mount == 0) base.first_mount = c.n;
    if (boot && c.text.find(" umount2 ") != std::string::npos) base.last_umount = c.n;
  }
  bool complete = false;
  const std::string target = ClassifyTarget(*box, base, &complete);
  if (!complete) {
    *error = "the clean update left the target volume with " + target;
    return std::nullopt;
  }
  return base;
}

Outcome RunPoint(const Baseline& base, Fault fault, long point, const Tools& tools) {
  Outcome o;
  o.variant = base.variant;
  o.fault = fault;
  o.point = point;
  std::string error;
  // A fresh sandbox per point keeps one point's damage from reaching the next.
  auto box = Prepare(base.variant, tools, &error);
  if (!box) {
    o.broken.push_back("sandbox: " + error);
    return o;
  }
  const TraceRun run = Trace(*box, FaultArgs(fault, point));
  o.status = run.status;
  // An unreached point records no re-run (rerun_status stays -1) and no violations; Summary counts
  // it only as "not reached".
  if (run.hit.empty()) {
    // The run made fewer calls than the clean one (the progress polling of the decompression
    // varies with the load): no fault happened, nothing to classify.
    o.call = "(not reached)";
    o.partition = "not reached";
    return o;
  }
  o.call = run.hit;
  ClassifyAfterFault(*box, base, fault == Fault::kPowerCut, &o);
  if (fault != Fault::kPowerCut) Rerun(*box, base, &o);
  return o;
}

// The outcome is recorded as a kill with the retry described in o.retry. The kill run leaves the
// sandbox as it was, and a second traced run then fails its boot_write-th data write under
// /tmp/bootmnt/. The retry runs even when the kill was not reached.
Outcome RunRetry(const Baseline& base, long point, Fault retry_fault, long boot_write, const Tools& tools) {
  Outcome o;
  o.variant = base.variant;
  o.fault = Fault::kKill;
  o.point = point;
  o.retry = std::string(FaultName(retry_fault)) + "@boot-write-" + std::to_string(boot_write);
  std::string error;
  auto box = Prepare(base.variant, tools, &error);
  if (!box) {
    o.broken.push_back("sandbox: " + error);
    return o;
  }
  const TraceRun kill = Trace(*box, FaultArgs(Fault::kKill, point));
  o.call = kill.hit.empty() ? "(not reached)" : kill.hit;
  std::vector<std::string> args = FaultArgs(retry_fault, boot_write);
  args.insert(args.end(), {"--only", kDataWrites, "--under", "/tmp/bootmnt/"});
  const TraceRun retry = Trace(*box, args);
  o.status = retry.status;
  o.retry += retry.hit.empty() ? " (not reached)" : " [" + retry.hit + "]";
  // The retry is classified as a normal run, so a retry that exits 0 must leave the new set and
  // the target complete.
  ClassifyAfterFault(*box, base, false, &o);
  Rerun(*box, base, &o);
  return o;
}

std::vector<Plan> FullPlan(const Baseline& base, long stride) {
  // A stride below 1 is raised to 1. Example: 1000 calls with stride 10 give calls 0, 10, …, 990,
  // so 100 kills and 100 power cuts.
  stride = std::max(stride, 1L);
  std::vector<Plan> plan;
  for (const Fault f : {Fault::kKill, Fault::kPowerCut}) {
    for (std::size_t i = 0; i < base.calls.size(); i += static_cast<std::size_t>(stride)) {
      plan.push_back({f, base.calls[i].n, std::nullopt});
    }
  }
  std::vector<long> writes;
  for (const Call& c : base.calls) {
    // ENOSPC and EIO points are taken only from calls matching the boot-partition or target-volume
    // tests.
    if (c.OnBootPartition() || c.OnTargetVolume()) writes.push_back(c.n);
  }
  for (const Fault f : {Fault::kEnospc, Fault::kEio}) {
    for (std::size_t i = 0; i < writes.size(); i += static_cast<std::size_t>(stride)) plan.push_back({f, writes[i], std::nullopt});
  }
  std::vector<long> window;
  for (const Call& c : base.calls) {
    // The window is strict (first_mount < n < last_umount). Each sampled window call yields two
    // retry plans, one with EIO and one with ENOSPC.
    if (c.n > base.first_mount && c.n < base.last_umount && c.OnBootPartition()) window.push_back(c.n);
  }
  for (std::size_t i = 0; i < window.size(); i += static_cast<std::size_t>(stride)) {
    plan.push_back({Fault::kKill, window[i], Fault::kEio});
    plan.push_back({Fault::kKill, window[i], Fault::kEnospc});
  }
  return plan;
}

std::vector<Plan> SamplePlan(const Baseline& base) {
  // Points on the boot partition inside the flash window, and the writes to the target volume.
  std::vector<long> boot, target;
  for (const Call& c : base.calls) {
    if (c.n > base.first_mount && c.n < base.last_umount && c.OnBootPartition()) boot.push_back(c.n);
    // Target points are taken only after last_umount, when placing the archive.
    if (c.n > base.last_umount && c.OnTargetVolume()) target.push_back(c.n);
  }
  const auto spread = [](const std::vector<long>& v, std::size_t k) {
    std::vector<long> out;
    if (v.empty()) return out;
    // This picks the centres of k equal slices, at index (2i+1)·size/(2k). With size 10 and k 3
    // the indices are 1, 5 and 8. With fewer calls than k, the indices repeat next to each other
    // and unique drops the repeats; with size 1 and k 6 the result is one point.
    for (std::size_t i = 0; i < k; ++i) out.push_back(v[(2 * i + 1) * v.size() / (2 * k)]);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  std::vector<Plan> plan;
  for (const long p : spread(boot, 6)) plan.push_back({Fault::kKill, p, std::nullopt});
  for (const long p : spread(target, 3)) plan.push_back({Fault::kKill, p, std::nullopt});
  for (const long p : spread(boot, 3)) plan.push_back({Fault::kPowerCut, p, std::nullopt});
  for (const long p : spread(boot, 2)) plan.push_back({Fault::kEnospc, p, std::nullopt});
  for (const long p : spread(boot, 2)) plan.push_back({Fault::kEio, p, std::nullopt});
  // EIO also hits the first target write, apart from the spread points.
  if (!target.empty()) plan.push_back({Fault::kEio, target.front(), std::nullopt});
  for (const long p : spread(boot, 1)) plan.push_back({Fault::kKill, p, Fault::kEio});
  return plan;
}

Outcome RunPlan(const Baseline& base, const Plan& plan, const Tools& tools) {
  // The failing retry always hits the first data write to the boot partition.
  if (plan.retry) return RunRetry(base, plan.point, *plan.retry, 1, tools);
  return RunPoint(base, plan.fault, plan.point, tools);
}

std::string TableHeader() {
  return "variant | fault | point | status | partition | verifies | backup | target | re-run | invariant | call\n";
}

std::string TableRow(const Outcome& o) {
  std::string fault = FaultName(o.fault);
  if (!o.retry.empty()) fault += "+retry " + o.retry;
  std::string part = o.partition;
  // Only power cuts set fsck, so only their partition column carries it.
  if (!o.fsck.empty()) part += " fsck " + o.fsck;
  return std::string(VariantName(o.variant)) + " | " + fault + " | " + std::to_string(o.point) + " | " +
         std::to_string(o.status) + " | " + part + " | " + (o.verifies ? "yes" : "no") + " | " + o.backup + " | " +
         o.target + " | " + (o.rerun_status < 0 ? "-" : o.rerun) + " | " +
         (o.broken.empty() ? "holds" : "BROKEN: " + Join(o.broken, "; ")) + " | " + o.call + "\n";
}

std::string Summary(const std::vector<Outcome>& outcomes) {
  struct Row {
    int points = 0, reruns = 0, rerun_ok = 0, broken = 0;
    std::map<std::string, int> partition, backup;
    std::vector<std::string> broken_points;
  };
  std::map<std::string, Row> rows;
  for (const Outcome& o : outcomes) {
    std::string key = std::string(VariantName(o.variant)) + " " + FaultName(o.fault);
    // The key keeps only the retry's fault name, the part before '@', so all retries with the same
    // fault share a row; std::map orders the rows by key.
    if (!o.retry.empty()) key += "+retry-" + o.retry.substr(0, o.retry.find('@'));
    Row& r = rows[key];
    ++r.points;
    if (o.partition == "not reached") {
      ++r.partition["not reached"];
      continue;
    }
    // The details in parentheses are dropped. "old +extra(x)" becomes "old+extra", while
    // "mixed(...) +extra(x)" is cut at the first '(' and becomes "mixed".
    std::string cls = o.partition.substr(0, o.partition.find('('));
    if (const auto x = cls.find(" +extra"); x != std::string::npos) cls = cls.substr(0, x) + "+extra";
    if (!o.fsck.empty() && o.fsck != "clean") cls += "/fsck-errors";
    ++r.partition[cls + (o.verifies ? "/verifies" : "/fails")];
    ++r.backup[o.backup.substr(0, o.backup.find('('))];
    if (o.rerun_status >= 0) {
      ++r.reruns;
      // The bool adds 1 only when the re-run left everything "ok".
      r.rerun_ok += o.rerun == "ok";
    }
    if (!o.broken.empty()) {
      ++r.broken;
      r.broken_points.push_back(std::to_string(o.point) + " [" + o.call + "]");
    }
  }
  std::string out = "variant+fault | points | partition classes | backup folder | re-runs ok | broken\n";
  for (const auto& [key, r] : rows) {
    std::vector<std::string> parts, backups;
    for (const auto& [c, n] : r.partition) parts.push_back(c + " " + std::to_string(n));
    for (const auto& [c, n] : r.backup) backups.push_back(c + " " + std::to_string(n));
    out += key + " | " + std::to_string(r.points) + " | " + Join(parts, ", ") + " | " + Join(backups, ", ") + " | " +
           (r.reruns == 0 ? std::string("-") : std::to_string(r.rerun_ok) + "/" + std::to_string(r.reruns)) + " | " +
           std::to_string(r.broken) + "\n";
  }
  out += "\nbreaking points (variant fault point [numbered call]):\n";
  int shown = 0;
  for (const auto& [key, r] : rows) {
    for (const std::string& p : r.broken_points) {
      out += "  " + key + " " + p + "\n";
      ++shown;
    }
  }
  // When no point broke the invariant, the list says "none".
  if (shown == 0) out += "  none\n";
  return out;
}

}  // namespace oxn_campaign
