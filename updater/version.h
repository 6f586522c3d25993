// Version records: the installed system's and the incoming archive's VERSION.
#pragma once

#include <cstdint>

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

// Reads the installed record below root ("/" or "/tmpRoot"). 0, or -1 with *code set
// (-1 without a code for a missing argument).
[[nodiscard]] int UPDTSysVersionGet(const char* root, SYSTEM_VERSION_INFO* record, int* code);

// Reads the incoming record from "<directory>/VERSION". Same conventions.
[[nodiscard]] int UPDTPatchVersionGet(const char* directory, PATCH_VERSION_INFO* record, int* code);
