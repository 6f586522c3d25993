// Space checks of the analysis stage: CheckPackageSize (archive record, system partition room,
// upgrade path, model, data volume room, the system on disk of a network install), the system
// partition's capacity and resize test, and the partition query through sfdisk.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "lib/core/conf/conf.h"
#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/posix/fd.h"
#include "lib/core/proc/proc.h"
#include "lib/core/strings/szlist.h"
#include "lib/storage/fs/fs.h"
#include "lib/storage/volume/volume.h"
#include "updater/driver_state.h"
#include "updater/precheck/precheck.h"
#include "updater/progress.h"
#include "updater/updater_util.h"

namespace {

// Extra room added to the archive's extract size, so the system partition must hold extractsize +
// 10240 KiB.
constexpr uint64_t kReserveKiB = 10240;
// The capacity counted for a system partition that IsSystemPartitionResizeable accepts, in place
// of its measured sectors / 2.
constexpr uint64_t kResizedCapacityKiB = 361431;
constexpr uint64_t kLegacySectorsLarge = 530082;
constexpr uint64_t kLegacySectorsSmall = 273042;
// The partition behind the system partition must start beyond this sector for a legacy size to
// count as resizeable.
constexpr uint64_t kRoomThresholdSector = 1333331;
// Only installed builds up to and including this number get the data volume check.
constexpr int kLastBuildWithVolumeCheck = 7277;
constexpr const char* kSystemDisk = "/dev/sda";
constexpr const char* kRaidDevice = "/dev/md0";
constexpr const char* kSfdisk = "/sbin/sfdisk";
constexpr const char* kSelf = "CheckPackageSize";
constexpr const char* kSystemPartitionMessage =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory default.";

// The value is written quoted by the "%s=\"%s\"\n" format; a failed write is only logged, so the
// caller's result does not change.
void StoreUserMessage(const char* text) {
  if (NLIBCFileSetKeyValue(kMessagePath, "extramsg", text, "%s=\"%s\"\n") < 0) {
    OXN_LOG("Failed to NLIBCFileSetKeyValue[0x%04X %s:%d]", OXN_ERRSTATE);
  }
}

// ---- sfdisk line fields ----

bool IsSeparator(char c) { return c == ' ' || c == '\t'; }

// The next field of a line split at runs of blanks and tabs; *followed tells whether a blank or
// tab comes right after it.
bool NextField(std::string_view* rest, std::string_view* field, bool* followed) {
  while (!rest->empty() && IsSeparator(rest->front())) rest->remove_prefix(1);
  // Leading blanks and tabs were skipped above, so n == 0 means the line is used up and no field
  // is returned.
  size_t n = 0;
  while (n < rest->size() && !IsSeparator((*rest)[n])) ++n;
  if (n == 0) return false;
  *field = rest->substr(0, n);
  *followed = n < rest->size();
  rest->remove_prefix(n);
  return true;
}

// A number written wholly in the given base (10 or 16) that fits 64 bits.
bool ParseNumber(std::string_view text, unsigned base, uint64_t* value) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (const char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    // Overflow test before multiplying: v * base + digit fits only if v <= (max - digit) / base.
    // For base 10, digit 6 and v = 1844674407370955161, the bound is 1844674407370955160, so the
    // number is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / base) return false;
    v = v * base + digit;
  }
  *value = v;
  return true;
}

// Deleter for the sfdisk pipe, so the stream is closed on every return of RCPartitionConfigs; its
// close status is ignored.
struct PipeCloser {
  void operator()(FILE* fp) const { (void)NLIBCProcPclose(fp); }
};

// Unmounts "/tmpRoot" when it goes out of scope (a network install's every exit path).
class RootUnmounter {
 public:
  // Active only in a network install; otherwise nothing is unmounted.
  explicit RootUnmounter(bool active) : active_(active) {}
  RootUnmounter(const RootUnmounter&) = delete;
  // Copying is deleted so that only one object can unmount "/tmpRoot" for a run.
  RootUnmounter& operator=(const RootUnmounter&) = delete;
  ~RootUnmounter() {
    if (active_) (void)UPDTUmount(kMountRootPath);
  }

 private:
  bool active_;
};

}  // namespace

bool UPDTDataVolumesHaveRoom(uint64_t packageKiB, const char* caller, std::string* sentence) {
  // Twice the packages' size; a size too large to double can never be met.
  const uint64_t needKiB = packageKiB > std::numeric_limits<uint64_t>::max() / 2
                               ? std::numeric_limits<uint64_t>::max()
                               : 2 * packageKiB;
  // A list that cannot be allocated is logged as err=-1 and counts as no room.
  oxn::SzListOwner paths(NLIBCSzListAlloc(1024));
  if (!paths) {
    OXN_LOG("%s, err=%d", caller, -1);
    return false;
  }
  const FS_PATH_FILTER filter{"/volume", FS_ACCESS_FLAG_RW};
  if (NIMBFSPathEnum(&filter, paths.handle()) != 0) {
    OXN_LOG("Failed to enumerate file system path, errno=%d \n", NLIBCErrorGetCode());
    OXN_LOG("%s, err=%d", caller, -1);
    return false;
  }
  // Counts paths that are not internal volumes, unparseable paths included.
  int external = 0;
  for (int i = 0; i < paths->count; ++i) {
    const char* path = NLIBCSzListGet(paths.get(), i);
    VOL_PATH_INFO where{};
    if (NIMBVolumePathParse(path, &where) != 1 || where.location != VOL_LOC_INTERNAL) {
      ++external;
      continue;
    }
    // Bytes available are turned into KiB and must be strictly greater than needKiB. The first
    // internal volume that has room ends the check with true.
    if (NIMBFSGetFSAvailSize(path) / 1024 > needKiB) {
      OXN_LOG("[%s] Find [%d] internal volume, external volume count= [%d]", caller, paths->count, external);
      OXN_LOG("%s, err=%d", caller, 0);
      return true;
    }
  }
  // When every path is external, or none was found (count 0, external 0), there is no internal
  // volume to fill, so the check passes.
  if (external == paths->count) {
    OXN_LOG("%s, err=%d", caller, 0);
    return true;
  }
  if (sentence != nullptr) {
    // MiB rounded up by adding one after integer division: needKiB 3000 gives 2 + 1 = 3, shown as
    // "3.00 MB". An exact 2048 also gives 3.
    const double mib = static_cast<double>(needKiB / 1024 + 1);
    const auto format = [mib](char* buf, size_t size) {
      return std::snprintf(buf, size,
                           "Insufficient capacity for update. Please make sure the volume has at least %.2f MB "
                           "available.",
                           mib);
    };
    // The first snprintf only measures the text. The second writes into n + 1 bytes, and resize
    // drops the terminator. When n <= 0, *sentence is left as it was.
    const int n = format(nullptr, 0);
    if (n > 0) {
      std::string text(static_cast<size_t>(n) + 1, '\0');
      (void)format(text.data(), text.size());
      text.resize(static_cast<size_t>(n));
      *sentence = std::move(text);
    }
  }
  OXN_LOG("[%s] Find [%d] internal volume, external volume count= [%d]", caller, paths->count, external);
  OXN_LOG("%s, err=%d", caller, -1);
  return false;
}

int64_t RCPartitionConfigs(int partition, const char* disk, uint64_t* start, uint64_t* type) {
  // Partition numbers start at 1, so zero or a negative number is refused like a null pointer.
  if (partition <= 0 || disk == nullptr || start == nullptr || type == nullptr) {
    OXN_LOG("Bad parameters");
    return -1;
  }
  std::string_view name(disk);
  // Only the prefix is stripped, so "sda" and "/dev/sda" both become "/dev/sda"; a bare "/dev/" is
  // empty afterwards and refused.
  if (name.starts_with("/dev/")) name.remove_prefix(5);
  if (name.empty()) {
    OXN_LOG("Bad parameters");
    return -1;
  }
  char partitionArg[64];
  char deviceArg[64];
  const int np = std::snprintf(partitionArg, sizeof(partitionArg), "-N%d", partition);
  const int nd = std::snprintf(deviceArg, sizeof(deviceArg), "/dev/%.*s", static_cast<int>(name.size()), name.data());
  // A device path cut short by the 64-byte buffer is refused, so sfdisk is never asked about a
  // shortened name.
  if (np < 0 || nd < 0 || static_cast<size_t>(nd) >= sizeof(deviceArg)) {
    OXN_LOG("disk name too long: %s", disk);
    return -1;
  }

  const std::unique_ptr<FILE, PipeCloser> pipe(NLIBCProcPopen(kSfdisk, "r", "-l", "-uS", partitionArg, deviceArg));
  if (!pipe) {
    OXN_LOG("Failed to run %s %s %s [0x%04X %s:%d]", kSfdisk, partitionArg, deviceArg, OXN_ERRSTATE);
    return -1;
  }
  // Only the first output line is read, up to 255 characters; -N asks sfdisk for that one
  // partition.
  char line[256] = {};
  if (NLIBCProcFgets(line, sizeof(line), pipe.get()) == nullptr) {
    OXN_LOG("no partition line from %s %s %s", kSfdisk, partitionArg, deviceArg);
    return -1;
  }
  const int64_t sectors = UPDTPartitionLineParse(line, start, type);
  if (sectors < 0) OXN_LOG("unexpected partition line from %s %s %s: %s", kSfdisk, partitionArg, deviceArg, line);
  return sectors;
}

int64_t UPDTPartitionLineParse(std::string_view line, uint64_t* start, uint64_t* type) {
  // device, start sector, end sector, sector count, type (then the type's name).
  std::string_view rest = line.substr(0, line.find('\0'));
  // The five fields are device, start, end, sector count and type. A line with fewer leaves
  // fields[4] empty.
  std::string_view fields[5];
  bool followed = false;
  // followed ends up holding what came after the last field read, which is the type when all five
  // were found.
  for (auto& field : fields) {
    if (!NextField(&rest, &field, &followed)) break;
  }
  uint64_t first = 0, last = 0, sectors = 0, id = 0;
  // The type must be followed by a blank, so a line must go on after it. "/dev/sda1  2048  4196351
  // 4194304  83  Linux" gives start 2048, type 0x83 and 4194304 sectors; a type ending in "\n"
  // fails the hexadecimal parse.
  if (fields[4].empty() || !followed || !ParseNumber(fields[1], 10, &first) || !ParseNumber(fields[2], 10, &last) ||
      !ParseNumber(fields[3], 10, &sectors) || !ParseNumber(fields[4], 16, &id) ||
      sectors > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return -1;
  }
  *start = first;
  *type = id;
  return static_cast<int64_t>(sectors);
}

int IsSystemPartitionResizeable(uint64_t sectors) {
  // The partition checked lies behind the system partition: number 7 when NLIBCConfIsKeaOxn
  // returns 1, else 3.
  const int behind = NLIBCConfIsKeaOxn() == 1 ? 7 : 3;
  uint64_t start = 0, type = 0;
  if (RCPartitionConfigs(behind, kSystemDisk, &start, &type) < 0) {
    OXN_LOG("RCPartitionConfigs(/dev/sda%d) failed", behind);
    return 0;
  }
  if (start <= kRoomThresholdSector) {
    OXN_LOG("System Partition is not resizeable. (%llu)", static_cast<unsigned long long>(start));
    return 0;
  }
  // Only the two legacy sizes qualify, and only once the start test above has passed.
  return sectors == kLegacySectorsLarge || sectors == kLegacySectorsSmall ? 1 : 0;
}

SystemPartitionFinding EvaluateSystemPartition(int64_t extractsize) {
  SystemPartitionFinding found;
  const uint64_t size = static_cast<uint64_t>(extractsize);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // A saturating add, so a huge extractsize yields the maximum required size instead of wrapping
  // to a small one.
  found.requiredKiB = size > kMax - kReserveKiB ? kMax : size + kReserveKiB;
  uint64_t capacity = 0;
  // With RAID the size of /dev/md0 comes from BLKGETSIZE64 in bytes. Otherwise it comes from
  // sfdisk for partition 5 or 1 of /dev/sda.
  if (NLIBCConfSupportRaid() == 1) {
    const oxn::UniqueFd fd(::open(kRaidDevice, O_RDONLY | O_CLOEXEC));
    if (!fd) {
      OXN_LOG("Failed to open [%s]", kRaidDevice);
      // On an early failure the finding stays unmeasured and does not fit, so
      // CheckSystemPartitionSize gives 0.
      return found;
    }
    uint64_t bytes = 0;
    if (::ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
      OXN_LOG("Failed to ioctl get size [BLKGETSIZE64]");
      return found;
    }
    capacity = bytes / 1024;
  } else {
    const int partition = NLIBCConfIsKeaOxn() == 1 ? 5 : 1;
    uint64_t start = 0, type = 0;
    const int64_t sectors = RCPartitionConfigs(partition, kSystemDisk, &start, &type);
    if (sectors < 0) {
      OXN_LOG("RCPartitionConfigs(/dev/sda%d) failed", partition);
      return found;
    }
    // Sectors are 512 bytes, so sectors / 2 is KiB. A resizeable 530082-sector partition counts as
    // 361431 KiB rather than 265041.
    capacity = IsSystemPartitionResizeable(static_cast<uint64_t>(sectors)) == 1 ? kResizedCapacityKiB
                                                                               : static_cast<uint64_t>(sectors) / 2;
  }
  found.measured = true;
  found.capacityKiB = capacity;
  // Strictly less fails, so a capacity equal to requiredKiB fits.
  if (capacity < found.requiredKiB) {
    OXN_LOG("System Partition is not sufficient. (%lu < %lld)", static_cast<unsigned long>(capacity),
            static_cast<long long>(found.requiredKiB));
    return found;
  }
  found.fits = true;
  return found;
}

int CheckSystemPartitionSize(int64_t extractsize) { return EvaluateSystemPartition(extractsize).fits ? 1 : 0; }

PackageSizeEvaluation EvaluatePackageSize(int networkInstall) {
  PackageSizeEvaluation e;
  // Each read gets its failure code preset here; the read may overwrite it, and a failed read
  // returns with it.
  e.code = UPDT_ERR_PATCH_VERSION;
  if (UPDTPatchVersionGet(oxn::State().updateDir.c_str(), &e.patch, &e.code) != 0) return e;
  e.patchRead = true;

  // The order is system partition, installed version, upgrade path, model, then volumes. The first
  // refusal returns with only the fields filled so far.
  e.systemPartition = EvaluateSystemPartition(e.patch.extractsize);
  if (!e.systemPartition->fits) {
    e.extramsg = kSystemPartitionMessage;
    e.code = UPDT_ERR_NO_SPACE;
    return e;
  }

  e.code = UPDT_ERR_SYS_VERSION;
  if (UPDTSysVersionGet("/", &e.installed, &e.code) != 0) return e;
  e.installedRead = true;
  // onMountedRoot 0: the comparison is against the running system "/".
  e.upgradePath = EvaluateUpgradePath(&e.installed, &e.patch, networkInstall, 0);
  if (e.upgradePath->result != 0) {
    e.code = e.upgradePath->code;
    e.extramsg = e.upgradePath->extramsg;
    return e;
  }

  // Models are compared on at most 128 characters of unique.
  e.modelMatches = std::strncmp(e.installed.unique, e.patch.unique, 128) == 0;
  if (!*e.modelMatches) {
    OXN_LOG("Org Unique = [%s], New Unique=[%s]", e.installed.unique, e.patch.unique);
    e.code = UPDT_ERR_MODEL;
    return e;
  }

  if (e.installed.buildnumber <= kLastBuildWithVolumeCheck) {
    VolumeRoomFinding& v = e.volumes.emplace();
    const uint64_t packageKiB = static_cast<uint64_t>(e.patch.packageextractsize);
    v.needKiB = packageKiB > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max()
                                                                        : 2 * packageKiB;
    v.room = UPDTDataVolumesHaveRoom(packageKiB, kSelf, &v.sentence);
    if (!v.room) {
      e.extramsg = v.sentence;
      e.code = UPDT_ERR_NO_SPACE;
      return e;
    }
  }
  // Only the comparison with the system on disk remains, and only a network install needs it.
  e.systemOnDiskPending = networkInstall != 0;
  e.code = 0;
  return e;
}

int CheckPackageSize(int networkInstall, PATCH_VERSION_INFO* patch) {
  // Built before the null check, so "/tmpRoot" is unmounted on every return of a network install,
  // including those before any mount.
  const RootUnmounter unmountRoot(networkInstall != 0);
  if (patch == nullptr) {
    OXN_LOG("Bad parameters");
    return UPDT_ERR_PATCH_VERSION;
  }
  const PackageSizeEvaluation e = EvaluatePackageSize(networkInstall);
  *patch = e.patch;
  // What the steps found is stored as each of them always stored it: the upgrade path's
  // update-log line or sentence, the user's sentence of a space refusal.
  if (e.upgradePath) ApplyUpgradePathVerdict(*e.upgradePath);
  // A verdict carrying a sentence was already stored by ApplyUpgradePathVerdict, so
  // StoreUserMessage writes only a space refusal's sentence.
  const bool stored = e.upgradePath && !e.upgradePath->extramsg.empty();
  if (!stored && !e.extramsg.empty()) StoreUserMessage(e.extramsg.c_str());
  if (e.code != 0 || !e.systemOnDiskPending) return e.code;

  char device[32] = {};
  // The system device's root partition is mounted at kMountRootPath, and unmountRoot removes it
  // again on return.
  if (NIMBDiskSysDevicePathGet(device, sizeof(device)) != 0 || UPDTMountRoot(device) != 0) {
    OXN_LOG("fail to mount root partition at %s", kMountRootPath);
    return UPDT_ERR_MOUNT_ROOT;
  }
  SYSTEM_VERSION_INFO onDisk{};
  int readCode = 0;
  // A disk without a readable installed system leaves nothing to compare with.
  if (UPDTSysVersionGet(kMountRootPath, &onDisk, &readCode) == 0) {
    // Preset because CheckUpgradePath leaves code untouched on bad parameters; onMountedRoot 1
    // marks the system on disk.
    int code = UPDT_ERR_UPGRADE_BUILD;
    if (CheckUpgradePath(&onDisk, patch, networkInstall, 1, &code) != 0) return code;
  }
  return 0;
}
