// Key-value configuration files and the line primitives they rest on: blank trimming, token
// splitting, single-key reads and rewrites; multi-key reads into a string hash, sections, line
// lists, line patterns and directory listings into string lists.
//
// File format: lines "key=value"; a line whose first byte is ';' or '#' is a comment; keys and
// values are trimmed of blanks (space, tab, line feed, carriage return) and then of one pair of
// enclosing double quotes; the first matching line wins. Lines may be of any length.
//
// Every reader and writer here opens only regular files, without ever blocking on a FIFO or a
// device, and follows a symbolic link at the path only where the kernel's protected-symlinks
// rule would (not one in a sticky, world-writable directory that belongs to neither the
// directory's owner nor the caller); anything else fails with 0x0900 and is left as it is.
#pragma once

#include "lib/core/strings/szlist.h"

// ---- Line primitives ----

// Trims blanks and then one pair of enclosing double quotes from src. dst null or equal to src
// trims in place; otherwise dst receives the result (it must not start inside src after its
// first byte). Returns the length of the result; -1 with 0x0D00 on bad parameters.
int NLIBCStrTrimSpace(char* src, char* dst);

// strsep(*cursor, delims) that skips empty tokens: returns the next non-empty token, writing a
// NUL over the delimiter that ends it; null when none is left or for a null argument.
[[nodiscard]] char* NLIBCStrNextToken(char** cursor, const char* delims);

// 1 if line carries key (its first non-empty "="-piece, trimmed, equals key byte for byte),
// else 0. Writes a NUL into line at the '=' that ends the piece: pass a copy.
// Null arguments record 0x0D00 and return 0.
[[nodiscard]] int NLIBCFileLineKeyMatch(char* line, const char* key);

// ---- Single keys ----

// Flags of NLIBCFileGetKeyValue.
enum : int { NLIBC_KV_LAST_MATCH = 0x01 };  // a later matching line replaces an earlier result

// Reads the value of key from the file at path into buf (size bytes, NUL included).
// Returns the value's length plus one; 0 when the key is absent (0x2000); -1 on failure
// (0x0D00, 0x0900, 0x0100 when the value does not fit: buf is then left as it was, 0x0200).
// buf null with size 0 only measures.
[[nodiscard]] int NLIBCFileGetKeyValue(const char* path, const char* key, char* buf, int size,
                                       int flags);

// 1 if the value of key equals expected ignoring ASCII letter case, 0 if it differs or cannot
// be read (values of 512 bytes or more), def when the key is absent.
[[nodiscard]] int NLIBCFileCheckKeyValue(const char* path, const char* key, const char* expected,
                                         int def);

// Sets key to value in the file at path, rewriting it through a temporary file "<path>.XXXXXX"
// in the same directory that takes the old owner, group and mode and is renamed over the path.
// The first line of the key is replaced (its text before the '=' kept), later ones dropped; a
// missing key is appended; a missing file is created with the one line. format holds up to two
// "%s" (key, then value) and "%%"; null means "%s=%s\n". Returns 1, or -1 on failure
// (0x0D00, 0x0900, 0x0B00, 0x2700, 0x2800); the result always tells what is on disk: a failure
// leaves an existing file as it was and a missing one missing. The directory is synced after
// the new file is put in place.
[[nodiscard]] int NLIBCFileSetKeyValue(const char* path, const char* key, const char* value,
                                       const char* format);

// 1 if path names an existing regular file (symbolic links followed), else 0.
[[nodiscard]] int NLIBCFileIsRegular(const char* path);

// ---- Many keys, sections, lines, directories ----

// Reads key-value lines split at any of the separator characters into *hash. With a non-empty
// wanted list only those keys are stored, each from its first line, and reading stops once all
// are found; otherwise every key is stored and the last line of a key wins.
// Returns the number of keys in the hash; -1 on failure (0x0D00, 0x0200, 0x0900).
[[nodiscard]] int NLIBCFileGetKeys(const char* path, const NLIBCSzList* wanted, NLIBCSzHash** hash,
                                   const char* separators);

// Appends the name of every section header "[name]" of the file to *list.
// Returns the list's item count; -1 on failure (0x0D00, 0x0900; a header of 1024 bytes or more).
[[nodiscard]] int NLIBCFileEnumSection(const char* path, NLIBCSzList** list);

// 1 if the first length bytes of line form a section header: '[' first, ']' last apart from
// trailing white space. Else 0.
[[nodiscard]] int NLIBCFileIsSectionLine(const char* line, int length);

// Appends the file to *list in pieces of at most 1023 bytes, each ending at a line feed (kept)
// or at that size. Returns 0; -1 on failure (0x0D00, 0x0900, a read error).
[[nodiscard]] int NLIBCFileReadLines(const char* path, NLIBCSzList** list);

// Flags of NLIBCFileLineMatch and NLIBCFileEnumDir.
enum : int {
  NLIBC_MATCH_PREFIX = 0x02,   // the line starts with the pattern
  NLIBC_MATCH_SUFFIX = 0x04,   // the line (up to its last line feed) ends with the pattern
  NLIBC_ENUM_DIR = 0x40,       // NLIBCFileEnumDir: list directories
  NLIBC_ENUM_FILE = 0x80,      // NLIBCFileEnumDir: list regular files
  NLIBC_MATCH_NOCASE = 0x400,  // compare Unicode upper-cased texts
};

// 1 if line matches pattern (anywhere, as prefix or as suffix per flags), else 0. Comment lines
// (first byte ';' or '#') never match. Bad parameters record 0x0D00 and return 0.
[[nodiscard]] int NLIBCFileLineMatch(const char* line, const char* pattern, int flags);

// Appends the names of the directories and/or regular files (links followed) in dir whose
// names match pattern (when not null, with NLIBCFileLineMatch and flags) to *list in directory
// order. Neither NLIBC_ENUM_DIR nor NLIBC_ENUM_FILE means both.
// Returns the list's item count; -1 on failure (0x0D00, 0x0900).
[[nodiscard]] int NLIBCFileEnumDir(const char* dir, const char* pattern, NLIBCSzList** list,
                                   int flags);

// Appends every non-empty token of str split at the delimiter characters to *list.
// Returns the number appended; -1 on failure (0x0D00, 0x0200).
[[nodiscard]] int NLIBCStrTok(const char* str, const char* delims, NLIBCSzList** list);
