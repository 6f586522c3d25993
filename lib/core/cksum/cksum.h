// Directory checksums: verification of a directory against its checksum list "checksum.nimb",
// the four-byte content sample shared by the writers and the verifier of that list, and the
// comparison with the reference checksum output kept in "/tmp/cksum.tmp".
//
// List format, one line per file (at most 511 characters a line), fields separated by runs of
// blanks (space or tab), leading blanks allowed, anything after the fifth field ignored:
//
//   CRC SIZE NAME SAMPLE-KEY SAMPLE-SUM
//
// CRC and SIZE as "/usr/bin/cksum -o 3" prints them for the file, NAME relative to the
// directory, SAMPLE-KEY = size + window start and SAMPLE-SUM = sum of the sampled bytes (both
// from NIMBCksumSampleGet with key -1). Fields other than NAME hold at most 15 characters and
// NAME at most 255; a longer run of characters continues as the next field. An optional
// trailer "# Nimbcksum SIZES KEYS SUMS" carries the totals of the entries above it.
//
// These functions return their codes (0 = success) and do not record them in the error state.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

// Codes returned by the checksum functions besides NLIBC_ERR_OPEN (0x0900: the list, a listed
// file or the temporary file cannot be opened for reading), NLIBC_ERR_WRITE (0x0B00: the tool's
// output could not be written to the temporary file, or reading the list failed),
// NLIBC_ERR_STAT (0x2700: the status of a listed file cannot be read) and NLIBC_ERR_SYSCALL
// (0x8100: the temporary file cannot be created or written, or the checksum tool cannot be run
// or ends with a nonzero status) of lib/core/error.h.
enum : int {
  NIMB_CKSUM_ERR_SHORT_READ = 0x0A00,  // the sample window could not be read in full
  NIMB_CKSUM_ERR_SEEK = 0x2600,        // seeking to the sample window failed
  NIMB_CKSUM_ERR_NO_DIR = 0x3100,      // no directory given
  NIMB_CKSUM_ERR_KEY = 0x3200,         // a sample key smaller than the file's size
  NIMB_CKSUM_ERR_MISMATCH = 0x3800,    // malformed list, path outside the directory, or a field differs
};

// Verifies directory against its "checksum.nimb" (trailer not required). 0x3100 for a null or
// empty path; otherwise the result of NIMBCksumCheckDir.
[[nodiscard]] int NIMBCksumVerify(const char* directory);

// Verifies every entry of "<directory>/checksum.nimb" against the file it names: CRC and size
// against the checksum tool's output (written to "/tmp/cksum.tmp"), sample key and sum against
// NIMBCksumSampleGet. Stops at the first failing entry. A valid trailer after at least one
// entry ends the check with success; without one the list passes only when it has entries and
// trailer_required is 0. Returns 0 or one of the codes above.
[[nodiscard]] int NIMBCksumCheckDir(const char* directory, int trailer_required);

// Samples a file (the link itself for a symbolic link). *key in: size + window offset, or a
// negative number for a random offset below the size. Out: *key the window start (the offset
// for links), *sum the sum of the sampled bytes (the offset for links), *size the file size.
// Devices, FIFOs and empty files give fixed values with size 0. Returns 0, NLIBC_ERR_BAD_PARAM
// for a null argument, NLIBC_ERR_STAT, NLIBC_ERR_OPEN, NIMB_CKSUM_ERR_KEY, NIMB_CKSUM_ERR_SEEK
// or NIMB_CKSUM_ERR_SHORT_READ.
[[nodiscard]] int NIMBCksumSampleGet(const char* path, std::int64_t* key, std::int64_t* sum,
                                     std::int64_t* size);

// 0 when the first two fields of the first line of "/tmp/cksum.tmp" equal crc and size as
// strings; NLIBC_ERR_OPEN when the file cannot be opened; NIMB_CKSUM_ERR_MISMATCH otherwise
// (also for a null argument).
[[nodiscard]] int NIMBCksumCompareOutput(const char* crc, const char* size);

namespace oxn::cksum {

// The POSIX cksum CRC ("cksum -o 3", and GNU cksum without options): CRC-32 with the polynomial
// 0x04C11DB7, most significant bit first, over the bytes and then the length, inverted.
class PosixCrc {
 public:
  void Update(const void* data, std::size_t size);
  [[nodiscard]] std::uint32_t Final() const;
  [[nodiscard]] std::uint64_t Length() const { return length_; }

 private:
  std::uint32_t crc_ = 0;
  std::uint64_t length_ = 0;
};

// The POSIX CRC and the size of a regular file, read without following a link. 0,
// NLIBC_ERR_OPEN (cannot be opened, or is not a regular file) or NLIBC_ERR_WRITE (read error).
[[nodiscard]] int PosixCrcOfFile(const char* path, std::uint32_t* crc, std::int64_t* size);

// Start of the four-byte sample window for an offset below the size (size > 0, offset >= 0).
[[nodiscard]] std::int64_t SampleWindowStart(std::int64_t offset, std::int64_t size);

// Where an entry's CRC and size are checked against: Prepare is called for the listed file
// (status not following links in st) before its sample is taken, Compare with the entry's CRC
// and size fields after the sample matched. Each returns 0 or a code of this file.
class ReferenceSource {
 public:
  virtual ~ReferenceSource() = default;
  [[nodiscard]] virtual int Prepare(const char* path, const struct stat& st) = 0;
  [[nodiscard]] virtual int Compare(const char* crc, const char* size) = 0;
};

// Checks the entry lines of one list, in order, keeping the running totals of the trailer.
class EntryChecker {
 public:
  EntryChecker(const char* directory, ReferenceSource& reference);
  EntryChecker(const EntryChecker&) = delete;
  EntryChecker& operator=(const EntryChecker&) = delete;

  // Verifies one entry line (no line feed); 0 or the code of the first check that fails.
  [[nodiscard]] int CheckEntry(std::string_view line);
  // Whether a trailer line ("#" ...) carries the tag and the running totals.
  [[nodiscard]] bool TrailerMatches(std::string_view line) const;
  // The name field of an entry line (empty when the line has none).
  [[nodiscard]] static std::string_view EntryName(std::string_view line);

 private:
  bool ResolveInside(const char* path);

  const char* directory_;
  ReferenceSource& reference_;
  char real_dir_[4096] = {};
  bool have_real_dir_ = false;
  std::int64_t sizes_ = 0, keys_ = 0, sums_ = 0;
};

}  // namespace oxn::cksum
