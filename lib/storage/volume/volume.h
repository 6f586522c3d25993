// Data volumes: how a path is classified by its volume prefix and reduced to its volume root,
// the storage daemon's volume table "/run/nimbstorage/volumetab", and the enumerations that
// combine the table with filesystem information, volume attributes and cluster-filesystem
// membership into a list of volumes with their sizes.
#pragma once

#include <cstdint>

// Location classes: single bits, so sets of classes are masks.
enum : int {
  VOL_LOC_INTERNAL = 0x01,  // "/volume<N>", "loc-internal"
  VOL_LOC_EUNIT = 0x02,     // "/volumeX<N>", "loc-eunit"
  VOL_LOC_USB = 0x04,       // "/volumeUSB...", "loc-usb"
  VOL_LOC_ESATA = 0x08,     // "/volumeSATA...", "loc-esata"
  VOL_LOC_GLUSTER = 0x40,   // "/volumeGluster<N>"
};
inline constexpr int VOL_LOC_MASK_LOCAL = VOL_LOC_INTERNAL | VOL_LOC_EUNIT;    // 0x03
inline constexpr int VOL_LOC_MASK_EXTERNAL = VOL_LOC_USB | VOL_LOC_ESATA;      // 0x0C

// Container types (volume table column 6).
enum : int {
  VOL_CNR_CROSS = 1,     // "cnr-cross"
  VOL_CNR_INTERNAL = 2,  // "cnr-internal"
  VOL_CNR_EUNIT = 4,     // "cnr-eunit"
  VOL_CNR_OTHER = 8,     // any other word
};

// Row status and task (volume table columns 3 and 4).
enum : int {
  VOL_STATUS_NORMAL = 1,
  VOL_STATUS_CRASHED = 2,  // "crashed"
  VOL_TASK_NONE = 1,
  VOL_TASK_BUILDING = 2,   // "building"
};

// Error codes of this module, besides 0x0200 (allocation) and 0x0D00 (bad argument).
enum : int {
  NIMB_VOL_ERR_TABLE = 0xF100,  // the volume table could not be read, or a row not parsed
  NIMB_VOL_ERR_LIST = 0x8300,   // the volume list could not be built
};

// Options of the enumerations.
enum : int {
  VOL_ENUM_WITH_BRICKS = 0x1,     // also volumes that serve as cluster-filesystem bricks
  VOL_ENUM_WITH_ATTR2 = 0x2,      // also volumes whose volume attribute has bit 0x2
};

inline constexpr const char* kVolumeTablePath = "/run/nimbstorage/volumetab";

// Result of NIMBVolumePathParse.
struct VOL_PATH_INFO {
  int volNum;    // the number written after the prefix, 0 when none is written
  int location;  // VOL_LOC_*
};

// Result of NIMBVolumePathParseRoot.
struct VOL_ROOT_INFO {
  char szPath[128];  // the volume's root path
  int location;
};

// One row of the volume table.
struct VOL_TAB_ROW {
  char szDevPath[128];
  char szMountPoint[128];
  int status;         // VOL_STATUS_*
  int task;           // VOL_TASK_*
  int containerType;  // VOL_CNR_*
  int location;       // VOL_LOC_* from the table's location word
  VOL_TAB_ROW* pNext;
};

// One volume as the enumerations return it.
struct VOL_INFO {
  int volNum;         // from classifying the mount point
  int location;       // from classifying the mount point
  int containerType;  // copied from the row
  int fsType;         // FS_TYPE_*, -1 when no filesystem information was found
  char szDevPath[32];
  int mounted;        // 1 when filesystem information was found for the mount point
  char szMountPoint[32];
  uint64_t availBytes;  // bytes available to unprivileged users; 0 when not mounted
  uint64_t totalBytes;  // 0 when not mounted
  int writable;         // mounted read-write and not crashed
  VOL_INFO* pNext;
};

// Answers of a volume table filter.
enum : int {
  VOL_TAB_FILTER_KEEP = 0,       // keep the row, go on
  VOL_TAB_FILTER_DROP = 1,       // drop the row, go on
  VOL_TAB_FILTER_KEEP_STOP = 2,  // keep the row, stop reading
  VOL_TAB_FILTER_ABORT = 3,      // fail the whole read
};

// A filter over the volume table's rows: fn(row, data) answers VOL_TAB_FILTER_*.
struct VOL_TAB_FILTER {
  int (*fn)(const VOL_TAB_ROW* row, void* data);
  void* data;
};

// The location-mask filter: data points to an int mask (null: mask 0). Keeps a row whose
// location shares a bit with the mask, drops it otherwise; a null row aborts.
int NIMBVolTabLocationFilter(const VOL_TAB_ROW* row, void* data);

// Classifies path by its volume prefix. 1 when supported (*out filled), 0 when not (*out
// untouched), -1 for a missing argument (0x0D00).
[[nodiscard]] int NIMBVolumePathParse(const char* path, VOL_PATH_INFO* out);

// Reduces path to the root of the volume it lies under. 0 (*out filled), or -1 when the path is
// under no recognised root (no error code) or an argument is missing (0x0D00).
[[nodiscard]] int NIMBVolumePathParseRoot(const char* path, VOL_ROOT_INFO* out);

// Reads the volume table; the rows the filter keeps (null filter: every row) are stored in
// *out, last kept line first. No table file: 0 with *out untouched. 0, or -1.
[[nodiscard]] int NIMBVolumeTableEnum(VOL_TAB_ROW** out, const VOL_TAB_FILTER* filter);
void NIMBVolTabListFree(VOL_TAB_ROW* rows);

// Builds one VOL_INFO per accepted row (in row order) and appends them to *list. single stops
// after the first accepted volume; options VOL_ENUM_*. 0, or -1 (*list unchanged).
[[nodiscard]] int NIMBVolInfoListGetByVolTab(VOL_INFO** list, const VOL_TAB_ROW* rows, int single, int options);

// Internal and expansion-unit volumes, sorted by volume number; null when there are none or on
// failure (error state 0xF100 or 0x8300; 0 on success).
[[nodiscard]] VOL_INFO* NIMBVolumeMountVolInfoEnum(int single, int options);

// The volumes of the location classes in mask (0 counts as internal): the internal and
// expansion-unit ones sorted first, then the external ones in table order. Null when none.
[[nodiscard]] VOL_INFO* NIMBVolumeMountVolAllEnum(int single, int mask, int options);
void NIMBVolInfoListFree(VOL_INFO* list);
