// Pieces shared by create, verify and info: the names of an update directory, the size
// computations, the file walk, the checksum-list lines and the boot-list selection.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "archive/writer.h"
#include "lib/core/cksum/cksum.h"

struct json_object;
struct HOOK_ENTRY;

namespace oxn::archive {

// A hook-table row as a new JSON object (kind, row, action, type, build_threshold), for info
// and for explain's plan, which add what each says of it.
[[nodiscard]] json_object* HookRowJson(const std::string& kind, int row, const std::string& action,
                                       const std::string& type, std::uint32_t build_threshold);

inline constexpr char kVersion[] = "VERSION";
inline constexpr char kList[] = "checksum.nimb";
inline constexpr char kSystem[] = "hda1.tgz";
inline constexpr char kPackages[] = "packages";
inline constexpr char kIndexdb[] = "indexdb.txz";
inline constexpr char kHdpack[] = "nimbhdpack_img.txz";
inline constexpr char kUpdater[] = "updater";
inline constexpr char kTexts[] = "texts";

inline constexpr std::size_t kListLineMax = 511;  // characters of a list line
inline constexpr std::size_t kListNameMax = 255;  // characters of a listed name
inline constexpr std::size_t kListFieldMax = 15;  // the other fields

[[nodiscard]] constexpr std::int64_t KiBCeil(std::uint64_t bytes) {
  return static_cast<std::int64_t>((bytes + 1023) / 1024);
}

// Decompressed size of an xz file in bytes (the multi-threaded decoder, `threads` of them, 0:
// online CPUs), counting as it goes. nullopt with *error set for a file that is not a whole,
// valid xz stream.
[[nodiscard]] std::optional<std::uint64_t> XzDecodedSize(const std::string& path, std::uint32_t threads,
                                                         std::string* error,
                                                         const std::function<void(std::uint64_t)>& progress = {});

// KiB that a tree needs once moved onto a volume: each regular file and symbolic link rounded
// up to 4 KiB blocks, 4 KiB for each directory. nullopt when the tree cannot be read.
[[nodiscard]] std::optional<std::int64_t> TreeNeedKiB(const std::string& path, std::string* error);

// What the content of an update directory needs for each size field.
struct Needs {
  Sizes sizes;
  std::vector<std::string> errors;  // parts whose need could not be computed
};
// system_bytes: the decompressed size of "hda1.tgz" when already known (create counts it as it
// compresses), so that it is not decompressed again.
[[nodiscard]] Needs ComputeNeeds(const std::string& dir, std::uint32_t threads,
                                 std::optional<std::uint64_t> system_bytes = std::nullopt);

// Every file below dir (regular files and symbolic links; directories are descended, not
// listed), as names relative to dir, in byte order of the names. Other kinds of file go to
// *odd. "checksum.nimb" at the top is left out.
[[nodiscard]] bool WalkFiles(const std::string& dir, std::vector<std::string>* files, std::vector<std::string>* odd,
                             std::string* error);

// Reference of the entry checks made in the process: the POSIX CRC and size of regular files,
// "0 <size>" for links, "0 0" for devices and FIFOs, as the checksum tool gives them.
class InProcessReference final : public oxn::cksum::ReferenceSource {
 public:
  int Prepare(const char* path, const struct stat& st) override;
  int Compare(const char* crc, const char* size) override;
  [[nodiscard]] const std::string& crc() const { return crc_; }
  [[nodiscard]] const std::string& size() const { return size_; }

 private:
  std::string crc_, size_;
};

// Lines of the archive's list that the flash stage would copy to the boot partition for the
// boot-table rows present in files, checked: every row that is installed (on any model) must
// select at least one line, and every selected line must name a file that is installed on the
// partition. One finding per fault.
[[nodiscard]] std::vector<std::string> BootSelectionFindings(const std::vector<std::string>& list_lines,
                                                             const std::vector<std::string>& files);

// The name of a hook of the updater's hook tables.
[[nodiscard]] std::string HookName(int (*action)());
// Row (1-based) of the hook table of that kind ("pre" or "post") as info describes it.
[[nodiscard]] HookInfo HookRowInfo(const HOOK_ENTRY& entry, const char* kind, int row);

// Reads every key=value of a key-value file in order (the first of a key wins).
[[nodiscard]] std::optional<std::vector<std::pair<std::string, std::string>>> ReadKeyValues(const std::string& path);

}  // namespace oxn::archive
