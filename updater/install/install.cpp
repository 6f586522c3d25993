// Installation of the system archive on the target volume: "hda1.tgz" moved there still
// compressed, or decompressed by xz in a child process while the parent reports progress; the
// checksum line written beside it; the companions (packages, index database, hardware pack
// image) and the SAS firmware tool moved after it; and the removal of all of it on failure.
#include "updater/install/install.h"

#include <fcntl.h>
#include <libgen.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "lib/core/cksum/cksum.h"
#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/posix/shell.h"
#include "lib/core/proc/proc.h"
#include "updater/driver_state.h"
#include "updater/progress.h"
#include "updater/updater_util.h"

namespace {

constexpr size_t kPathMax = 4095;     // paths and commands are formed in 4096-byte buffers
constexpr size_t kPartMax = 255;      // directory and base name of the archive: 256-byte buffers
constexpr size_t kLineMax = 255;      // the checksum line: a 256-byte buffer
constexpr std::int64_t kSpareKiB = 10240;  // room that decompression leaves beyond the sizes
constexpr auto kProgressTick = std::chrono::seconds(1);

constexpr const char* kArchive = "hda1.tgz";
constexpr const char* kTar = "NimbUpgrade.tar";
constexpr const char* kTarGz = "NimbUpgrade.tar.gz";
constexpr const char* kPackages = "NimbUpgradePackages";
constexpr const char* kIndexdb = "NimbUpgradeIndexdb.txz";
constexpr const char* kHdpack = "NimbUpgradeNimbhdpackImg.txz";
constexpr const char* kSasTool = "sas_fw_upgrade_tool";
constexpr const char* kChecksumList = "checksum.nimb";

// Set once this run has moved "hda1.tgz" to the target volume: the cleanup then puts it back.
bool g_archiveMoved = false;

// "<dir>/<name>", or nothing (logged) when it would not fit a buffer of limit + 1 bytes.
std::optional<std::string> JoinPath(std::string_view dir, std::string_view name, size_t limit = kPathMax) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path.append(dir).append("/").append(name);
  if (path.size() > limit) {
    OXN_LOG("path too long: %s/%s", std::string(dir).c_str(), std::string(name).c_str());
    return std::nullopt;
  }
  return path;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// "/bin/mv -f SRC DST" through the shell; false (and nothing run) when it would not fit.
bool ShellMove(const std::string& source, const std::string& target, std::string* command) {
  *command = "/bin/mv -f " + oxn::ShellQuote(source) + " " + oxn::ShellQuote(target);
  if (command->size() > kPathMax) {
    OXN_LOG("command too long, not run: %.64s...", command->c_str());
    return false;
  }
  return UPDTExecute(command->c_str()) == 0;
}

// Removes a file or tree with "/bin/rm -rf" when something is there.
void RemoveTree(const std::string& path) {
  if (!Exists(path)) return;
  if (NLIBCProcExeclQuiet("/bin/rm", "-rf", path.c_str()) != 0) OXN_LOG("remove %s fail [%m]", path.c_str());
}

void UnlinkIfExists(const std::string& path) {
  if (Exists(path) && unlink(path.c_str()) != 0) OXN_LOG("unlink %s fail [%m]", path.c_str());
}

// Progress of the decompression: 70 % of the share of extractsize written so far (0 when the
// size is unknown).
int DecompressProgress(std::int64_t bytes, std::int64_t extractKiB) {
  if (extractKiB <= 0 || bytes < 0) return 0;
  const unsigned __int128 q = static_cast<unsigned __int128>(bytes >> 10) * 100 / static_cast<std::uint64_t>(extractKiB);
  const unsigned __int128 p = q * 7 / 10;
  return p > 100 ? 100 : static_cast<int>(p);
}

// The online CPUs (1 when unknown).
long OnlineCpus() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : n;
}

// "MemAvailable" of /proc/meminfo in KiB; nothing when the kernel does not give it.
std::optional<std::uint64_t> MemAvailableKiB() {
  const oxn::UniqueFile fp(std::fopen("/proc/meminfo", "re"));
  if (!fp) return std::nullopt;
  char line[256];
  while (std::fgets(line, sizeof line, fp.get()) != nullptr) {
    unsigned long long kib = 0;
    char unit[8] = "";
    if (std::sscanf(line, "MemAvailable: %llu %7s", &kib, unit) == 2 && std::strcmp(unit, "kB") == 0) return kib;
  }
  return std::nullopt;
}

// The threaded decoder and its memory limit came with xz 5.4.0 (XZ_VERSION 50040002, the first
// stable release that has them); an older xz refuses "--memlimit-mt-decompress" and would fail
// every decompression. True when "/usr/bin/xz --robot --version" names 5.4.0 or later.
bool XzHasThreadedDecoder() {
  FILE* fp = NLIBCProcPopen("/usr/bin/xz", "r", "--robot", "--version");
  if (fp == nullptr) return false;
  unsigned long version = 0;
  char line[128];
  while (std::fgets(line, sizeof line, fp) != nullptr) {
    if (unsigned long v = 0; std::sscanf(line, "XZ_VERSION=%lu", &v) == 1) version = v;
  }
  const int status = NLIBCProcPclose(fp);
  return status == 0 && version >= 50040002;
}

// Decompresses the archive into "<target>/NimbUpgrade.tar" in a child, reporting progress
// until the child ends. True when xz succeeded.
bool Decompress(const oxn::UpdaterState& st, const std::string& source, const std::string& target) {
  OXN_LOG("Decompress hda1.tgz to NimbUpgrade.tar");
  const oxn::XzDecoder decoder =
      XzHasThreadedDecoder() ? oxn::PickXzDecoder(OnlineCpus(), MemAvailableKiB()) : oxn::XzDecoder{};
  const std::string command = oxn::XzDecompressCommand(decoder, source, target);
  if (command.size() > kPathMax) {
    OXN_LOG("command too long, not run: %.64s...", command.c_str());
    return false;
  }
  const pid_t pid = NLIBCProcForkCloseIo();
  if (pid < 0) {
    OXN_LOG("NLIBCProcFork fail[0x%04X %s:%d]", OXN_ERRSTATE);
    return false;
  }
  if (pid == 0) {
    if (UPDTExecute(command.c_str()) >= 0) _exit(0);
    OXN_LOG("UPDTExecute(%s) fail.", command.c_str());
    _exit(1);
  }

  oxn::ChildWatch child(pid);
  std::int64_t size = 0;
  for (;;) {
    if (const auto status = child.Reap()) return *status == 0;
    struct stat sb {};
    if (stat(target.c_str(), &sb) == 0) {
      size = sb.st_size;
    } else if (errno != ENOENT) {
      OXN_LOG("failed to stat %s, err=%m", target.c_str());
    }
    UPDTProgressSet('C', DecompressProgress(size, st.patch.extractsize));
    child.Wait(kProgressTick);
  }
}

bool MoveArchive(const std::string& source, const std::string& target) {
  OXN_LOG("Move hda1.tgz to %s", kTarGz);
  std::string command;
  if (!ShellMove(source, target, &command)) {
    OXN_LOG("UPDTExecute(%s) fail.", command.c_str());
    return false;
  }
  g_archiveMoved = true;
  return true;
}

struct Companion {
  const char* source;
  const char* target;
};
constexpr Companion kCompanions[] = {
    {"packages", kPackages}, {"indexdb.txz", kIndexdb}, {"nimbhdpack_img.txz", kHdpack}};

void MoveCompanions(const oxn::UpdaterState& st) {
  for (const Companion& c : kCompanions) {
    const auto source = JoinPath(st.updateDir, c.source);
    const auto target = JoinPath(st.targetVolume, c.target);
    if (!source || !target || !Exists(*source)) continue;
    // mv would put a directory inside one that an earlier, not yet booted update left there.
    if (std::strcmp(c.target, kPackages) == 0) RemoveTree(*target);
    std::string command;
    if (!ShellMove(*source, *target, &command)) {
      OXN_LOG("mv %s to %s/%s fail.", c.source, st.targetVolume.c_str(), c.target);
    }
  }

  const auto source = JoinPath(st.updateDir, kSasTool);
  const auto target = JoinPath(st.targetVolume, kSasTool);
  if (!source || !target || access(source->c_str(), X_OK) != 0) return;
  RemoveTree(*target);
  std::string command;
  if (!ShellMove(*source, *target, &command)) OXN_LOG("%s fail.", command.c_str());
}

// Restores the working directory on every path of the checksum writer.
class DirectoryReturn {
 public:
  explicit DirectoryReturn(const char* dir) : dir_(dir) {}
  DirectoryReturn(const DirectoryReturn&) = delete;
  DirectoryReturn& operator=(const DirectoryReturn&) = delete;
  ~DirectoryReturn() {
    if (!done_ && chdir(dir_) != 0) OXN_LOG("Failed to chdir back to %s [%m]", dir_);
  }
  // Changes back now; false (logged) when that failed.
  bool Now() {
    done_ = true;
    if (chdir(dir_) == 0) return true;
    OXN_LOG("Failed to chdir back to %s [%m]", dir_);
    return false;
  }

 private:
  const char* dir_;
  bool done_ = false;
};

// dirname / basename of path into text of at most kPartMax characters.
bool PathPart(const char* path, bool directory, std::string* out) {
  std::string copy(path);
  *out = directory ? dirname(copy.data()) : basename(copy.data());
  if (out->size() > kPartMax) {
    OXN_LOG("path part too long: %s", out->c_str());
    return false;
  }
  return true;
}

// The last line that the checksum tool prints for name (in the working directory), without
// its line feed; nothing when the tool could not be run, printed nothing or failed.
std::optional<std::string> ChecksumToolLine(const std::string& name) {
  FILE* fp = NLIBCProcPopen("/usr/bin/cksum", "r", "-o", "3", name.c_str());
  if (fp == nullptr) {
    OXN_LOG("cksum popen failed!");
    return std::nullopt;
  }
  std::string last;
  char* line = nullptr;
  size_t capacity = 0;
  for (ssize_t n; (n = getline(&line, &capacity, fp)) >= 0;) {
    last.assign(line, static_cast<size_t>(n));
    if (!last.empty() && last.back() == '\n') last.pop_back();
  }
  std::free(line);
  const int status = NLIBCProcPclose(fp);
  if (status != 0 || last.empty()) {
    OXN_LOG("cksum of %s failed (wait status %d) or printed no line", name.c_str(), status);
    return std::nullopt;
  }
  return last;
}

}  // namespace

int UPDTWriteArchiveChecksum(const char* archive) {
  if (archive == nullptr) return 0;
  const std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), std::free);
  if (!cwd) {
    OXN_LOG("Failed to getcwd [%m]");
    return 0;
  }
  std::string dir, base;
  if (!PathPart(archive, true, &dir) || !PathPart(archive, false, &base)) return 0;
  if (chdir(dir.c_str()) != 0) {
    OXN_LOG("Failed to chdir [%m]");
    return 0;
  }
  DirectoryReturn back(cwd.get());

  if (NLIBCFileIsRegular(archive) != 1) {
    OXN_LOG("%s not exists!", archive);
    return 0;
  }
  const auto toolLine = ChecksumToolLine(base);
  if (!toolLine) return 0;
  std::int64_t key = -1, sum = 0, size = 0;
  if (NIMBCksumSampleGet(archive, &key, &sum, &size) != 0) {
    OXN_LOG("Failed to calculate checksum of %s", archive);
    return 0;
  }

  const auto listPath = JoinPath(dir, kChecksumList, kPartMax);
  if (!listPath) return 0;
  char line[kLineMax + 1];
  const int length = std::snprintf(line, sizeof(line), "%s %" PRId64 " %" PRId64 "\n", toolLine->c_str(),
                                    size + key, sum);
  if (length < 0 || static_cast<size_t>(length) >= sizeof(line)) {
    OXN_LOG("checksum line of %s too long", archive);
    return 0;
  }
  // The line goes to a private temporary file beside the list and is renamed over it once it is
  // complete and synced: a kill or a full volume never leaves a cut or empty list.
  std::string temp = *listPath + ".XXXXXX";
  oxn::UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) {
    OXN_LOG("Failed to open file %s", listPath->c_str());
    return 0;
  }
  const auto fail = [&temp] {
    (void)unlink(temp.c_str());
    return 0;
  };
  // A full volume shows as a short write or a failed sync or close: a cut line would make the next
  // boot judge a good archive damaged, so each fails the step.
  if (NLIBCProcWrite(fd.get(), line, static_cast<size_t>(length)) != length) {
    OXN_LOG("writing unequal bytes to file");
    return fail();
  }
  if (fchmod(fd.get(), 0644) != 0 || fsync(fd.get()) != 0 || close(fd.release()) != 0) {
    OXN_LOG("Failed to close %s [%m]", listPath->c_str());
    return fail();
  }
  if (rename(temp.c_str(), listPath->c_str()) != 0) {
    OXN_LOG("Failed to rename %s to %s [%m]", temp.c_str(), listPath->c_str());
    return fail();
  }
  if (!back.Now()) return 0;
  OXN_LOG("checksum of %s is written", archive);
  return 1;
}

int UPDTInstallSystemArchive() {
  const oxn::UpdaterState& st = oxn::State();
  const auto source = JoinPath(st.updateDir, kArchive);
  if (!source) return 1;
  // A run killed after it moved the archive but before its checksum line was complete left it on
  // the target volume: it goes back first, as that run's cleanup would have put it, and is placed
  // again with its line.
  if (const auto moved = JoinPath(st.targetVolume, kTarGz); moved && !Exists(*source) && Exists(*moved)) {
    if (NLIBCProcExeclQuiet("/bin/mv", "-f", moved->c_str(), source->c_str()) == 0) {
      OXN_LOG("moved %s back to %s", moved->c_str(), source->c_str());
    } else {
      OXN_LOG("fail to move %s back to %s", moved->c_str(), source->c_str());
      g_archiveMoved = true;  // the cleanup tries once more rather than removing it
      return 1;
    }
  }
  if (Exists(*source)) {
    const bool decompress =
        oxn::CheckArchiveMethod(st.patch, st.targetVolume, st.forceDecompress).method == oxn::ArchiveMethod::kDecompress;
    const auto target = JoinPath(st.targetVolume, decompress ? kTar : kTarGz);
    if (!target) return 1;
    if (decompress ? !Decompress(st, *source, *target) : !MoveArchive(*source, *target)) return 1;
    if (UPDTWriteArchiveChecksum(target->c_str()) == 0) {
      OXN_LOG("Failed to write checksum of %s under %s", target->c_str(), st.targetVolume.c_str());
      return 1;
    }
  }
  UPDTProgressSet('C', 70);
  MoveCompanions(st);
  return 0;
}

void UPDTRemoveUpgradeFiles() {
  const oxn::UpdaterState& st = oxn::State();
  const auto path = [&](const char* name) { return JoinPath(st.targetVolume, name); };
  if (const auto tar = path(kTar)) UnlinkIfExists(*tar);
  if (const auto tgz = path(kTarGz); tgz && Exists(*tgz)) {
    // The archive this run moved goes back where it came from, so that the update can be
    // tried again without downloading it anew.
    const auto home = JoinPath(st.updateDir, kArchive);
    if (g_archiveMoved && home && !Exists(*home) && NLIBCProcExeclQuiet("/bin/mv", "-f", tgz->c_str(), home->c_str()) == 0) {
      OXN_LOG("moved %s back to %s", tgz->c_str(), home->c_str());
      g_archiveMoved = false;
    } else {
      UnlinkIfExists(*tgz);
    }
  }
  if (const auto p = path(kPackages)) RemoveTree(*p);
  if (const auto p = path(kIndexdb)) UnlinkIfExists(*p);
  if (const auto p = path(kHdpack)) UnlinkIfExists(*p);
  if (const auto p = path(kSasTool)) RemoveTree(*p);
}

namespace oxn {

namespace {

constexpr unsigned kMaxDecoderThreads = 4;
// The threaded decoder keeps each block it works on whole in memory, compressed and
// decompressed, beside its dictionary: for archives of xz -6 (8 MiB dictionary, 24 MiB blocks)
// about 40 MiB per thread. The limit is a quarter of the memory that the kernel reports as
// available without swapping, so that the appliance's services keep the rest while the update
// runs. The limit never makes xz refuse an archive: with "--memlimit-mt-decompress" a block
// that does not fit is decoded by the single-threaded decoder, in the memory it needs today
// ("--memlimit-decompress" would make xz fail instead, and is not used). So the decoder takes at
// most the larger of the limit and what it takes today.
// Floor: for a kernel that reports no available memory (before 3.14) and for very small values.
// 32 MiB adds little to what the single-threaded decoder takes anyway; it is too little for a
// second thread on xz -6 archives, and enough for archives with small blocks.
constexpr std::uint64_t kDecoderMemFloor = 32ull << 20;
// Ceiling: 4 threads of archives with 64 MiB dictionaries need about 1 GiB; more memory buys no
// speed and only lets a crafted archive claim more.
constexpr std::uint64_t kDecoderMemCeiling = 1ull << 30;

}  // namespace

ArchiveMethodCheck CheckArchiveMethod(const PATCH_VERSION_INFO& patch, const std::string& targetVolume,
                                      bool forceDecompress, std::uint64_t reservedKiB) {
  ArchiveMethodCheck check;
  if (forceDecompress) {
    check.method = ArchiveMethod::kDecompress;
    check.why = ArchiveMethodWhy::kForced;
    return check;
  }
  std::int64_t need = 0;
  bool overflow = __builtin_add_overflow(patch.extractsize, patch.packageextractsize, &need);
  overflow = overflow || __builtin_add_overflow(need, patch.indexdbextractsize, &need);
  overflow = overflow || __builtin_add_overflow(need, patch.nimbhdpackimgextractsize, &need);
  if (!overflow && need < 1) {
    OXN_LOG("Bad parameters %lld", static_cast<long long>(need));
    check.needKiB = need;
    check.why = ArchiveMethodWhy::kBadSizes;
    return check;
  }
  check.needKiB = overflow ? INT64_MAX : need;
  struct statfs fs {};
  if (statfs(targetVolume.c_str(), &fs) != 0) {
    check.statfsErrno = errno;
    OXN_LOG("Failed to statfs %s [%m]", targetVolume.c_str());
    check.why = ArchiveMethodWhy::kNoStatfs;
    return check;
  }
  const unsigned __int128 freeKiB = (static_cast<unsigned __int128>(fs.f_bsize) * fs.f_bavail) >> 10;
  check.freeKiB = freeKiB > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(freeKiB);
  check.freeKiB = check.freeKiB > reservedKiB ? check.freeKiB - reservedKiB : 0;
  check.requiredKiB = static_cast<std::uint64_t>(check.needKiB) + kSpareKiB;
  if (check.freeKiB >= check.requiredKiB) {
    check.method = ArchiveMethod::kDecompress;
    check.why = ArchiveMethodWhy::kRoom;
    return check;
  }
  OXN_LOG("Require %llu KB > free space %llu KB", static_cast<unsigned long long>(check.requiredKiB),
          static_cast<unsigned long long>(check.freeKiB));
  check.why = ArchiveMethodWhy::kShort;
  return check;
}

XzDecoder PickXzDecoder(long onlineCpus, std::optional<std::uint64_t> memAvailableKiB) {
  XzDecoder d;
  d.threads = onlineCpus < 1 ? 1u : static_cast<unsigned>(std::min<long>(onlineCpus, kMaxDecoderThreads));
  const std::uint64_t quarterKiB = memAvailableKiB ? *memAvailableKiB / 4 : 0;
  // Compared in KiB first, so that no size the kernel reports can overflow the bytes.
  d.memlimitBytes = quarterKiB >= (kDecoderMemCeiling >> 10) ? kDecoderMemCeiling
                                                             : std::max(quarterKiB << 10, kDecoderMemFloor);
  return d;
}

std::string XzDecompressCommand(const XzDecoder& decoder, std::string_view source, std::string_view target) {
  std::string command = "/usr/bin/xz ";
  if (decoder.threads > 1) {
    command += "-T" + std::to_string(decoder.threads) +
               " --memlimit-mt-decompress=" + std::to_string(decoder.memlimitBytes) + " ";
  }
  command += "-cd " + ShellQuote(source) + " > " + ShellQuote(target);
  return command;
}

ChildWatch::ChildWatch(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}

void ChildWatch::Wait(std::chrono::milliseconds timeout) const {
  if (pidfd_) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    (void)poll(&p, 1, static_cast<int>(timeout.count()));  // an interruption only ends the tick early
    return;
  }
  // Kernels without pidfds: sleep the tick in small steps, looking for the end between them.
  constexpr auto kStep = std::chrono::milliseconds(20);
  for (auto left = timeout; left.count() > 0; left -= kStep) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid_) return;
    const auto step = std::min(left, kStep);
    timespec ts{0, static_cast<long>(std::chrono::nanoseconds(step).count())};
    nanosleep(&ts, nullptr);
  }
}

std::optional<int> ChildWatch::Reap() {
  siginfo_t info{};
  int r;
  do {
    r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    OXN_LOG("cannot wait for child %d [%m]", static_cast<int>(pid_));
    return -1;
  }
  if (info.si_pid != pid_) return std::nullopt;
  if (info.si_code == CLD_EXITED) return info.si_status;
  OXN_LOG("child %d ended by signal %d", static_cast<int>(pid_), info.si_status);
  return -1;
}

}  // namespace oxn
