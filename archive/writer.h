// The archive tool's writers, for everything that makes archives (create, the sandbox, the
// tests): the xz compressor of the system archive and the checksum-list entry writer. One
// writer makes every archive, so a fault in either shows everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oxn::archive {

// How an xz stream is laid out.
struct XzLayout {
  // 0: one block, made by the single-threaded encoder (no sizes in its block header, so a
  // threaded decoder cannot share it and decodes it with one thread). Otherwise blocks of this
  // many uncompressed bytes with their sizes recorded, made by the multi-threaded encoder, which
  // a threaded decoder shares among its threads; the output is the same for any thread count.
  std::uint64_t block_bytes = 0;
  std::uint32_t threads = 0;  // encoder threads for blocks; 0: the online CPUs
  std::uint32_t preset = 6;   // xz level 0 to 9
  std::uint32_t dict_bytes = 0;  // LZMA2 dictionary size; 0: the preset's
};

// The layout create gives "hda1.tgz": level 6 in 8 MiB blocks.
inline constexpr std::uint64_t kSystemBlockBytes = 8u << 20;

// content compressed into one xz stream (CRC64 check) of that layout. nullopt with *error set
// when the encoder cannot start or fails.
[[nodiscard]] std::optional<std::string> XzCompress(std::string_view content, const XzLayout& layout,
                                                    std::string* error);

// The checksum-list entry of dir/name as the updater's writers make it: the CRC and size that
// the checksum tool prints, the name, then size + window start and the sum of the sampled bytes,
// without a line feed. The sample is taken at a random offset below the size, or, when offset
// is given, at offset modulo the size (so that a caller can make the same list twice). nullopt
// with *error when the file cannot be read or its name cannot be listed (blanks, over 255
// characters, a line over 511).
[[nodiscard]] std::optional<std::string> ListEntry(const std::string& dir, const std::string& name, std::string* error,
                                                   std::optional<std::uint64_t> offset = std::nullopt);

}  // namespace oxn::archive
