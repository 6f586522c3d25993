// Volume lists: one VOL_INFO per accepted volume table row (NIMBVolInfoListGetByVolTab), the
// internal enumeration sorted by volume number and the enumeration over location classes.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/core/error/error.h"
#include "lib/storage/attr/attr.h"
#include "lib/storage/fs/fs.h"
#include "lib/storage/volume/volume.h"
#include "lib/storage/volume/volume_internal.h"

namespace {

constexpr int kReadOnly = 2;  // FS_INFO access of a read-only mount

using oxn::volume::CopyField;
using oxn::volume::CutField;
using oxn::volume::InfoListOwner;
using oxn::volume::RowListOwner;

// Whether the row's volume is left out of the list: a cluster-filesystem brick or a volume
// with attribute bit 0x2, unless options ask for them, or one whose attribute is unreadable.
bool LeftOut(const VOL_TAB_ROW& row, int options) {
  if ((row.location & VOL_LOC_MASK_LOCAL) == 0) return false;
  // A failing brick test (-1) keeps the volume.
  if (NIMBVolumeIsUsedByGlusterfs(row.szMountPoint) == 1 && (options & VOL_ENUM_WITH_BRICKS) == 0) return true;
  int attr = 0;
  if (NIMBVolumeAttributeGet(row.szMountPoint, &attr) != 0) {
    OXN_LOG("Failed to get volume attribute over [%s]", row.szMountPoint);
    return true;
  }
  return (attr & 0x2) != 0 && (options & VOL_ENUM_WITH_ATTR2) == 0;
}

// Sorts the list by ascending volume number, keeping the order of equal numbers.
VOL_INFO* SortByVolumeNumber(VOL_INFO* list) {
  VOL_INFO* sorted = nullptr;
  while (list != nullptr) {
    VOL_INFO* item = list;
    list = list->pNext;
    VOL_INFO** slot = &sorted;
    while (*slot != nullptr && (*slot)->volNum <= item->volNum) slot = &(*slot)->pNext;
    item->pNext = *slot;
    *slot = item;
  }
  return sorted;
}

// Reads the table rows of the location classes in mask.
int ReadRows(int mask, RowListOwner* rows) {
  VOL_TAB_FILTER filter{NIMBVolTabLocationFilter, &mask};
  VOL_TAB_ROW* head = nullptr;
  const int r = NIMBVolumeTableEnum(&head, &filter);
  rows->reset(head);
  return r;
}

}  // namespace

void NIMBVolInfoListFree(VOL_INFO* list) {
  while (list != nullptr) {
    VOL_INFO* next = list->pNext;
    std::free(list);
    list = next;
  }
}

int NIMBVolInfoListGetByVolTab(VOL_INFO** list, const VOL_TAB_ROW* rows, int single, int options) {
  if (list == nullptr) {
    OXN_LOG("Bad parameters");
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  InfoListOwner built;  // this call's records, last built first
  for (const VOL_TAB_ROW* row = rows; row != nullptr; row = row->pNext) {
    InfoListOwner record(static_cast<VOL_INFO*>(std::calloc(1, sizeof(VOL_INFO))));
    if (!record) {
      OXN_LOG("Fail to allocate. errno=%m");
      NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
      return -1;
    }
    if (LeftOut(*row, options)) continue;

    VOL_PATH_INFO where{};
    if (NIMBVolumePathParse(row->szMountPoint, &where) != 1) {
      OXN_LOG("Failed to parse volume path: %s", row->szMountPoint);
      return -1;
    }
    // The mount point is used as a path and never cut; the device path is only shown.
    if (!CopyField(record->szMountPoint, row->szMountPoint)) {
      OXN_LOG("Too long mount point [%s] for the volume list", row->szMountPoint);
      return -1;
    }
    CutField(record->szDevPath, row->szDevPath);
    FS_INFO* info = nullptr;
    int found = NIMBFSInfoGet(row->szMountPoint, &info);
    if (found < 0) {
      OXN_LOG("Failed to get file system information: %s", row->szMountPoint);
      found = 0;
    }
    record->volNum = where.volNum;
    record->location = where.location;
    record->containerType = row->containerType;
    if (found == 1 && info != nullptr) {
      record->mounted = 1;
      record->availBytes = info->availBytes;
      record->totalBytes = info->totalBytes;
      record->fsType = info->fsType;
      record->writable = row->status == VOL_STATUS_CRASHED || info->access == kReadOnly ? 0 : 1;
      NIMBFSInfoFree(info);
    } else {
      record->fsType = -1;
    }
    record->pNext = built.release();
    built = std::move(record);
    if (single != 0) break;
  }
  // Rows come last line first; putting each record in front restores the order of the rows.
  VOL_INFO** tail = list;
  while (*tail != nullptr) tail = &(*tail)->pNext;
  *tail = built.release();
  return 0;
}

VOL_INFO* NIMBVolumeMountVolInfoEnum(int single, int options) {
  RowListOwner rows;
  if (ReadRows(VOL_LOC_MASK_LOCAL, &rows) != 0) {
    OXN_LOG("Fail to enum volume table");
    NLIBC_ERR_SET(NIMB_VOL_ERR_TABLE);
    return nullptr;
  }
  VOL_INFO* list = nullptr;
  if (NIMBVolInfoListGetByVolTab(&list, rows.get(), single, options) != 0) {
    OXN_LOG("Fail to get vol info list by vol tab list");
    NLIBC_ERR_SET(NIMB_VOL_ERR_LIST);
    return nullptr;
  }
  list = SortByVolumeNumber(list);
  NLIBC_ERR_SET(0);
  return list;
}

VOL_INFO* NIMBVolumeMountVolAllEnum(int single, int mask, int options) {
  if (mask == 0) mask = VOL_LOC_INTERNAL;
  VOL_INFO* result = nullptr;
  if ((mask & VOL_LOC_MASK_LOCAL) != 0) result = NIMBVolumeMountVolInfoEnum(single, options);
  if ((mask & VOL_LOC_MASK_EXTERNAL) != 0) {
    RowListOwner rows;
    if (ReadRows(mask & VOL_LOC_MASK_EXTERNAL, &rows) != 0) {
      OXN_LOG("Fail to enum volume table");
      OXN_LOG("Fail to enum external volume");
    } else if (NIMBVolInfoListGetByVolTab(&result, rows.get(), single, 0) != 0) {
      OXN_LOG("Fail to get vol info list by vol tab list");
      OXN_LOG("Fail to enum external volume");
    }
  }
  return result;
}
