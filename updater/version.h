// Version records: the installed system's and the incoming archive's VERSION.
#pragma once

#include <cstdint>
#include <string_view>

struct SYSTEM_VERSION_INFO {
  int majorversion;
  int minorversion;
  int oxnVersion;  // majorversion * 100 + minorversion % 100
  int buildnumber;
  int buildphase;
  char productversion[33];
  char unique[129];
  char os_name[9];
};

struct PATCH_VERSION_INFO {
  char unique[129];
  char productversion[33];
  int majorversion;
  int minorversion;
  int buildphase;
  int buildnumber;
  int oxnVersion;
  int64_t extractsize;               // KiB
  int64_t packageextractsize;        // KiB
  int64_t indexdbextractsize;        // KiB
  int64_t nimbhdpackimgextractsize;  // KiB
};

// Result codes written through the readers' code parameter.
enum : int {
  UPDT_ERR_SYS_VERSION = 6,
  UPDT_ERR_PATCH_VERSION = 7,
  UPDT_ERR_SYS_UNIQUE = 8,
  UPDT_ERR_PATCH_UNIQUE = 9,
};

// Keys of the archive's VERSION in the order UPDTPatchVersionGet reads them, with the size of
// the buffer it reads each into (the longest value is one less) and whether it must be there.
struct PATCH_VERSION_KEY {
  const char* key;
  int bufferSize;
  bool required;
};
inline constexpr PATCH_VERSION_KEY kPatchVersionKeys[] = {
    {"unique", 129, true},       {"majorversion", 5, true},         {"minorversion", 5, true},
    {"buildphase", 17, true},    {"productversion", 33, false},     {"buildnumber", 9, true},
    {"extractsize", 128, true},  {"packageextractsize", 128, true}, {"indexdbextractsize", 128, true},
    {"nimbhdpackimgextractsize", 128, true},
};
[[nodiscard]] constexpr int PatchVersionKeySize(std::string_view key) {
  for (const auto& k : kPatchVersionKeys) {
    if (key == k.key) return k.bufferSize;
  }
  return 0;
}

// Reads the installed record below root ("/" or "/tmpRoot"). 0, or -1 with *code set
// (-1 without a code for a missing argument).
[[nodiscard]] int UPDTSysVersionGet(const char* root, SYSTEM_VERSION_INFO* record, int* code);

// Reads the incoming record from "<directory>/VERSION". Same conventions.
[[nodiscard]] int UPDTPatchVersionGet(const char* directory, PATCH_VERSION_INFO* record, int* code);
