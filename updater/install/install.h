// Installation of the system archive and its companions on the target volume.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/posix/fd.h"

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
