// Shared pieces of the archive tool: sizes, the file walk, list entries, the in-process
// reference of the entry checks and the boot-list selection.
#include <dirent.h>
#include <fcntl.h>
#include <lzma.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include "archive/internal.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/posix/fd.h"
#include "updater/bootmedia/bootmedia.h"

namespace oxn::archive {

namespace {

// Each non-directory's size is rounded up to whole 4 KiB blocks, and each directory counts as one
// block. A file for which KiBCeil gives 5 counts as (5 + 3) / 4 * 4 = 8 KiB.
constexpr std::int64_t kBlockKiB = 4;

// The message appends strerror of the current errno, so call this right after the failing call,
// before anything else can change errno.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// If sysconf fails (-1) or reports 0, one thread is used.
std::uint32_t OnlineCpus() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint32_t>(n) : 1;
}

// This deleter lets a unique_ptr call lzma_end on every return once the decoder has started.
struct LzmaEnd {
  void operator()(lzma_stream* s) const { lzma_end(s); }
};

// The names in a directory (not "." and ".."), sorted; opened without following a link. The
// directory stream takes over the descriptor, so it is closed once.
bool SortedNames(const std::string& path, std::vector<std::string>* names, std::string* error) {
  // O_DIRECTORY makes a non-directory fail the open. O_NOFOLLOW makes a symbolic link at path fail
  // instead of being entered.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    *error = Errno("cannot open directory " + path);
    return false;
  }
  // If fdopendir fails, UniqueFd still owns the descriptor and closes it. Only after success is
  // ownership released to the stream.
  UniqueDir dir(::fdopendir(fd.get()));
  if (!dir) {
    *error = Errno("cannot read directory " + path);
    return false;
  }
  (void)fd.release();
  // errno is cleared first because readdir returns null both at the end and on an error. Only a
  // non-zero errno afterwards tells the two apart.
  errno = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names->emplace_back(name);
  }
  if (errno != 0) {
    *error = Errno("cannot read directory " + path);
    return false;
  }
  // Sorting makes the order independent of the filesystem's own directory order.
  std::sort(names->begin(), names->end());
  return true;
}

// rel is the path below root ("" at the top). Directories are descended but not listed. Regular
// files and symbolic links are listed, and links are never followed. Any other type (FIFO, device,
// socket) goes to odd, or is skipped when odd is null.
bool WalkInto(const std::string& root, const std::string& rel, std::vector<std::string>* files,
              std::vector<std::string>* odd, std::string* error) {
  const std::string path = rel.empty() ? root : root + "/" + rel;
  std::vector<std::string> names;
  if (!SortedNames(path, &names, error)) return false;
  for (const auto& name : names) {
    const std::string child = rel.empty() ? name : rel + "/" + name;
    // The checksum list is skipped only at the top level, where it lists the other files.
    if (rel.empty() && name == kList) continue;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW makes a link to a directory count as a listed link, not a directory to
    // walk.
    if (::fstatat(AT_FDCWD, (path + "/" + name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      *error = Errno("cannot stat " + root + "/" + child);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!WalkInto(root, child, files, odd, error)) return false;
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      files->push_back(child);
    } else if (odd != nullptr) {
      odd->push_back(child);
    }
  }
  return true;
}

// lstat means a link counts with its own size, not its target's. A directory adds one block for
// itself and then the need of each entry, recursively.
bool NeedOf(const std::string& path, std::int64_t* total, std::string* error) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    *error = Errno("cannot stat " + path);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    const std::int64_t kib = KiBCeil(static_cast<std::uint64_t>(st.st_size));
    *total += (kib + kBlockKiB - 1) / kBlockKiB * kBlockKiB;
    return true;
  }
  *total += kBlockKiB;
  // Directories count too, so walk them here rather than through WalkFiles.
  std::vector<std::string> names;
  if (!SortedNames(path, &names, error)) return false;
  for (const auto& name : names) {
    if (!NeedOf(path + "/" + name, total, error)) return false;
  }
  return true;
}

}  // namespace

// The whole file is decoded only to count the output bytes; nothing decoded is kept.
std::optional<std::uint64_t> XzDecodedSize(const std::string& path, std::uint32_t threads, std::string* error,
                                           const std::function<void(std::uint64_t)>& progress) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, which fstat then rejects as not regular.
  // O_NOFOLLOW refuses a link.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + ": not a readable regular file";
    return std::nullopt;
  }
  lzma_stream strm = LZMA_STREAM_INIT;
  lzma_mt mt{};
  // threads 0 means one decoder thread per online CPU.
  mt.threads = threads != 0 ? threads : OnlineCpus();
  mt.timeout = 0;
  // The threading memory limit is a quarter of physical memory, but at least 64 MiB. memlimit_stop
  // at UINT64_MAX means decoding never stops for memory.
  mt.memlimit_threading = std::max<std::uint64_t>(lzma_physmem() / 4, 64u << 20);
  mt.memlimit_stop = UINT64_MAX;
  mt.flags = LZMA_FAIL_FAST;
  if (lzma_stream_decoder_mt(&strm, &mt) != LZMA_OK) {
    *error = "cannot start the xz decoder";
    return std::nullopt;
  }
  // The guard is created only after the decoder started, so lzma_end runs only on an initialised
  // stream.
  const std::unique_ptr<lzma_stream, LzmaEnd> guard(&strm);
  std::vector<std::uint8_t> in(1 << 20), out(4 << 20);
  std::uint64_t total = 0, reported = 0;
  lzma_action action = LZMA_RUN;
  for (;;) {
    // Input is refilled only when the buffer is drained and the end has not been reached. A read
    // of 0 bytes switches to LZMA_FINISH, after which nothing more is read.
    if (strm.avail_in == 0 && action == LZMA_RUN) {
      ssize_t n;
      do {
        n = ::read(fd.get(), in.data(), in.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        *error = Errno("cannot read " + path);
        return std::nullopt;
      }
      strm.next_in = in.data();
      strm.avail_in = static_cast<std::size_t>(n);
      if (n == 0) action = LZMA_FINISH;
    }
    strm.next_out = out.data();
    strm.avail_out = out.size();
    const lzma_ret ret = lzma_code(&strm, action);
    // The output buffer is reused on each call; only the number of bytes it received is added up.
    total += out.size() - strm.avail_out;
    // Progress is reported at most once per 64 MiB of decoded output.
    if (progress && total - reported >= (64u << 20)) {
      progress(total);
      reported = total;
    }
    if (ret == LZMA_STREAM_END) {
      // Bytes still in the input buffer after the stream's end are refused rather than ignored.
      if (strm.avail_in != 0) {
        *error = path + ": data after the end of the xz stream";
        return std::nullopt;
      }
      break;
    }
    // Any other return, including a data or buffer error, ends with liblzma's numeric code in the
    // message.
    if (ret != LZMA_OK) {
      *error = path + ": not a valid xz stream (liblzma error " + std::to_string(static_cast<int>(ret)) + ")";
      return std::nullopt;
    }
  }
  return total;
}

// The result includes path itself. A directory holding one file for which KiBCeil gives 5 needs 4
// + 8 = 12 KiB.
std::optional<std::int64_t> TreeNeedKiB(const std::string& path, std::string* error) {
  std::int64_t total = 0;
  if (!NeedOf(path, &total, error)) return std::nullopt;
  return total;
}

// Errors are collected rather than stopping at the first one. A component that is absent leaves
// its size field at 0.
Needs ComputeNeeds(const std::string& dir, std::uint32_t threads, std::optional<std::uint64_t> system_bytes) {
  Needs needs;
  struct stat st;
  const auto xz = [&](const char* name, std::int64_t* field) {
    const std::string path = dir + "/" + name;
    // If lstat fails for any reason, the component is treated as absent.
    if (::lstat(path.c_str(), &st) != 0) return;  // absent: needs nothing
    std::string error;
    if (const auto bytes = XzDecodedSize(path, threads, &error)) {
      *field = KiBCeil(*bytes);
    } else {
      needs.errors.push_back(error);
    }
  };
  // When the caller already knows the uncompressed byte count, the system archive is not decoded a
  // second time.
  if (system_bytes) {
    needs.sizes.extract = KiBCeil(*system_bytes);
  } else {
    xz(kSystem, &needs.sizes.extract);
  }
  xz(kIndexdb, &needs.sizes.indexdb);
  xz(kHdpack, &needs.sizes.nimbhdpackimg);
  const std::string packages = dir + "/" + kPackages;
  // The packages tree is counted with its own directory block, as NeedOf does.
  if (::lstat(packages.c_str(), &st) == 0) {
    std::string error;
    if (const auto kib = TreeNeedKiB(packages, &error)) {
      needs.sizes.package = *kib;
    } else {
      needs.errors.push_back(error);
    }
  }
  return needs;
}

// files is cleared but odd is not. The final sort orders full relative paths, which can differ
// from the walk's per-directory order: the walk gives "a/b" before "a-c", but the sort puts "a-c"
// first because '-' sorts below '/'.
bool WalkFiles(const std::string& dir, std::vector<std::string>* files, std::vector<std::string>* odd,
               std::string* error) {
  files->clear();
  if (!WalkInto(dir, "", files, odd, error)) return false;
  std::sort(files->begin(), files->end());
  return true;
}

// The line is "CRC SIZE NAME", followed by the two sampling fields. Fields are separated by
// blanks, which is why names with blanks are refused.
std::optional<std::string> ListEntry(const std::string& dir, const std::string& name, std::string* error,
                                     std::optional<std::uint64_t> offset) {
  if (name.size() > kListNameMax || name.find_first_of(" \t\n") != std::string::npos) {
    *error = "cannot list \"" + name + "\": a listed name has at most 255 characters and no blanks";
    return std::nullopt;
  }
  const std::string path = dir + "/" + name;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    *error = Errno("cannot stat " + path);
    return std::nullopt;
  }
  std::string crc;
  std::int64_t size = 0;
  // A link is never read: its CRC is "0" and its size is its lstat size.
  if (S_ISLNK(st.st_mode)) {
    crc = "0";
    size = st.st_size;
  } else {
    std::uint32_t value = 0;
    if (oxn::cksum::PosixCrcOfFile(path.c_str(), &value, &size) != 0) {
      *error = Errno("cannot read " + path);
      return std::nullopt;
    }
    crc = std::to_string(value);
  }
  // The sampling takes size + offset as its key; a negative key asks it for a random offset.
  std::int64_t key = -1, sum = 0, sampled = 0;
  // With an offset, key = size + (offset mod size), which lies in [size, 2 * size). Size 1000 and
  // offset 2500 give 1000 + 500 = 1500. Without an offset, or for an empty file, key stays -1.
  if (offset && size > 0) key = size + static_cast<std::int64_t>(*offset % static_cast<std::uint64_t>(size));
  if (NIMBCksumSampleGet(path.c_str(), &key, &sum, &sampled) != 0) {
    *error = "cannot sample " + path;
    return std::nullopt;
  }
  // The line of the checksum tool ("CRC SIZE NAME"), then " %ld %ld" with size + window start
  // and the sum, as the updater's archive-line writer formats it.
  char tail[64];
  // The second-to-last field is sampled + key as the sampling call leaves them, and the last field
  // is the sum.
  std::snprintf(tail, sizeof tail, " %" PRId64 " %" PRId64, sampled + key, sum);
  std::string line = crc + " " + std::to_string(size) + " " + name + tail;
  // The complete line, not only the name, is held to kListLineMax.
  if (line.size() > kListLineMax) {
    *error = "cannot list \"" + name + "\": its line would be longer than 511 characters";
    return std::nullopt;
  }
  return line;
}

// FIFOs and devices get "0" and "0" without being opened. Links get CRC "0" and their lstat size.
// A non-zero code from PosixCrcOfFile is passed back unchanged.
int InProcessReference::Prepare(const char* path, const struct stat& st) {
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    crc_ = "0";
    size_ = "0";
    return 0;
  }
  if (S_ISLNK(st.st_mode)) {
    crc_ = "0";
    size_ = std::to_string(st.st_size);
    return 0;
  }
  std::uint32_t crc = 0;
  std::int64_t size = 0;
  if (const int rc = oxn::cksum::PosixCrcOfFile(path, &crc, &size); rc != 0) return rc;
  crc_ = std::to_string(crc);
  size_ = std::to_string(size);
  return 0;
}

// The comparison is textual, so a listed size of "0012" does not match a computed "12".
int InProcessReference::Compare(const char* crc, const char* size) {
  return crc_ == crc && size_ == size ? 0 : NIMB_CKSUM_ERR_MISMATCH;
}

// For each boot table row whose file is present, the row's pattern picks lines of checksum.nimb to
// copy to the boot partition. There are two kinds of finding. One is a picked line naming a file
// that no model installs. The other is a row whose pattern picks no line.
std::vector<std::string> BootSelectionFindings(const std::vector<std::string>& list_lines,
                                               const std::vector<std::string>& files) {
  std::vector<std::string> findings;
  const std::set<std::string> present(files.begin(), files.end());
  // Files that some model installs on the partition, under their archive names.
  std::set<std::string> installed;
  for (const BOOT_PATCH_INFO& row : UPDTBootPatchTable()) {
    if (std::string_view(row.szPartName) == kList) continue;
    if (!UPDTBootRowIsRemoval(row, true)) installed.insert(row.szPatchName);
  }
  for (const BOOT_PATCH_INFO& row : UPDTBootPatchTable()) {
    if (std::string_view(row.szPartName) == kList || present.count(row.szPatchName) == 0) continue;
    if (UPDTBootRowIsRemoval(row, true)) continue;  // removed on every model: no lines selected
    // Rows that are removals only when the second argument is false are labelled "(eMMC-boot
    // models)" in the findings.
    const bool emmc_only = UPDTBootRowIsRemoval(row, false);
    regex_t re;
    // REG_NOSUB asks only whether a line matches, and REG_ICASE ignores case. A pattern that does
    // not compile is skipped without any finding.
    if (::regcomp(&re, UPDTBootRowListPattern(row), REG_ICASE | REG_NOSUB) != 0) continue;
    int selected = 0;
    for (const auto& line : list_lines) {
      if (::regexec(&re, line.c_str(), 0, nullptr, 0) != 0) continue;
      ++selected;
      const std::string name(oxn::cksum::EntryChecker::EntryName(line));
      // The name is taken from the line as the entry checker reads it, not from the pattern.
      if (installed.count(name) == 0) {
        findings.push_back(std::string("boot list: the line of ") + name + " would be copied to the boot partition with " +
                           row.szPatchName + (emmc_only ? " (eMMC-boot models)" : "") + ", which does not hold it");
      }
    }
    ::regfree(&re);
    if (selected == 0) {
      findings.push_back(std::string("boot list: no line of checksum.nimb would be selected for ") + row.szPatchName +
                         (emmc_only ? " (eMMC-boot models)" : ""));
    }
  }
  return findings;
}

// Returns nullopt only when the file cannot be opened. Blank lines, lines starting with ';' or
// '#', and lines without '=' are skipped. Only the first occurrence of a key is kept.
std::optional<std::vector<std::pair<std::string, std::string>>> ReadKeyValues(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  std::set<std::string> seen;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    // Each side is cut to the length NLIBCStrTrimSpace returns, never below 0.
    key.resize(static_cast<std::size_t>(std::max(0, NLIBCStrTrimSpace(key.data(), nullptr))));
    value.resize(static_cast<std::size_t>(std::max(0, NLIBCStrTrimSpace(value.data(), nullptr))));
    if (key.empty() || !seen.insert(key).second) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace oxn::archive
