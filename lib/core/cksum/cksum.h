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

#include <cstdint>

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
