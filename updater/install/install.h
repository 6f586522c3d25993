// Installation of the system archive and its companions on the target volume.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/posix/fd.h"
#include "updater/version.h"

// Installs the system archive ("hda1.tgz" moved, or decompressed with xz) with its checksum
// line, then the companions and the SAS firmware tool; writes progress records. 0 on success.
[[nodiscard]] int UPDTInstallSystemArchive();
// Writes "checksum.nimb" beside archive: the checksum tool's line for it and a content sample.
// 1 when the line was written in full and the working directory restored, 0 otherwise.
[[nodiscard]] int UPDTWriteArchiveChecksum(const char* archive);
// Removes what the installation put on the target volume. A system archive that this run moved
// there goes back into the update directory as "hda1.tgz" instead of being deleted.
void UPDTRemoveUpgradeFiles();

namespace oxn {

// The copy stage's choice for the system archive: decompressed onto the target volume, or moved
// there still compressed.
enum class ArchiveMethod { kDecompress, kMove };

// Why the choice fell as it did.
enum class ArchiveMethodWhy {
  kForced,      // -x: the space rule is not consulted
  kBadSizes,    // the four sizes of VERSION sum to less than 1 KiB
  kNoStatfs,    // the target volume's statistics cannot be read
  kRoom,        // free space reaches the sizes plus the 10 MiB spare
  kShort,       // free space is below that
};

// What the space rule found. requiredKiB and freeKiB are set when the rule got as far as
// comparing them (kRoom, kShort); a sum of sizes that overflows counts as needing more than any
// volume holds.
struct ArchiveMethodCheck {
  ArchiveMethod method = ArchiveMethod::kMove;
  ArchiveMethodWhy why = ArchiveMethodWhy::kBadSizes;
  std::int64_t needKiB = 0;        // the sum of the four sizes (INT64_MAX when it overflowed)
  std::uint64_t requiredKiB = 0;   // needKiB + 10240
  std::uint64_t freeKiB = 0;       // block size x blocks available to unprivileged users, in KiB
                                   // (saturated; no volume comes near)
  int statfsErrno = 0;             // for kNoStatfs
};

// The decompress-or-move rule of the copy stage for an archive with the sizes of patch, placed on
// targetVolume: decompress when forced, else only when the volume keeps 10 MiB beyond the sizes.
// Logs as the copy stage does ("Bad parameters", "Failed to statfs", "Require ... KB > free space").
// reservedKiB: room that will be taken from the volume before the copy stage looks (a forecast
// of the boot-file backup); the copy stage itself passes 0.
[[nodiscard]] ArchiveMethodCheck CheckArchiveMethod(const PATCH_VERSION_INFO& patch, const std::string& targetVolume,
                                                    bool forceDecompress, std::uint64_t reservedKiB = 0);

// How the decompression child's xz decodes: its worker threads and the memory that its threaded
// decoder may take ("--memlimit-mt-decompress", in bytes). One thread is the single-threaded
// decoder of before.
struct XzDecoder {
  unsigned threads = 1;
  std::uint64_t memlimitBytes = 0;
  bool operator==(const XzDecoder&) const = default;
};

// The decoder for a machine with onlineCpus online CPUs and memAvailableKiB of available memory
// (nothing when unknown): one thread per CPU, at most 4; the memory limit a quarter of the
// available memory, within a floor and a ceiling (the reasons are beside the constants).
[[nodiscard]] XzDecoder PickXzDecoder(long onlineCpus, std::optional<std::uint64_t> memAvailableKiB);

// The decompression command: "/usr/bin/xz -cd SOURCE > TARGET", with "-T<n>
// --memlimit-mt-decompress=<bytes>" before "-cd" when the decoder has more than one thread.
// The paths are shell-quoted.
[[nodiscard]] std::string XzDecompressCommand(const XzDecoder& decoder, std::string_view source,
                                              std::string_view target);

// Watches one child process for its end: waits at most a time-out, and returns as soon as the
// child ends, without reaping it before Reap asks.
class ChildWatch {
 public:
  explicit ChildWatch(pid_t pid);
  // Waits until the child has ended or timeout has passed (whichever comes first).
  void Wait(std::chrono::milliseconds timeout) const;
  // Reaps the child if it has ended: its exit status (0-255), or -1 when it was ended by a signal
  // or cannot be waited for. Nothing while it runs.
  [[nodiscard]] std::optional<int> Reap();

 private:
  pid_t pid_;
  UniqueFd pidfd_;  // pidfd of the child, when the kernel has them
};

}  // namespace oxn
