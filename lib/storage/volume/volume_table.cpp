// The volume table "/run/nimbstorage/volumetab": reading it into rows through a filter
// (NIMBVolumeTableEnum), the location-mask filter, and freeing the rows.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/strings/szlist.h"
#include "lib/storage/volume/volume.h"
#include "lib/storage/volume/volume_internal.h"

namespace {

using oxn::volume::CopyField;
using oxn::volume::RowListOwner;

// Frees a single row that is not yet linked into the kept list, so a row abandoned by a continue
// below is released when its owner leaves scope.
struct RowFree {
  void operator()(VOL_TAB_ROW* row) const { std::free(row); }
};
using RowOwner = std::unique_ptr<VOL_TAB_ROW, RowFree>;

// Location class of a table word; 0 for a word outside the four known ones.
int LocationOf(std::string_view word) {
  if (word == "loc-internal") return VOL_LOC_INTERNAL;
  if (word == "loc-eunit") return VOL_LOC_EUNIT;
  if (word == "loc-usb") return VOL_LOC_USB;
  if (word == "loc-esata") return VOL_LOC_ESATA;
  // A 0 result makes the parser skip the row. VOL_LOC_GLUSTER is never produced from a table word.
  return 0;
}

// Unlike the location word, an unknown container word never rejects a row: it maps to
// VOL_CNR_OTHER.
int ContainerOf(std::string_view word) {
  if (word == "cnr-cross") return VOL_CNR_CROSS;
  if (word == "cnr-internal") return VOL_CNR_INTERNAL;
  if (word == "cnr-eunit") return VOL_CNR_EUNIT;
  return VOL_CNR_OTHER;
}

// The line without its line end, for log records.
std::string Printable(const char* line) {
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

int NIMBVolTabLocationFilter(const VOL_TAB_ROW* row, void* data) {
  // A null row aborts the whole read instead of being dropped.
  if (row == nullptr) return VOL_TAB_FILTER_ABORT;
  // With null data the mask is 0 and every row is dropped. For example, mask 0x03 keeps
  // loc-internal (0x01) and loc-eunit (0x02) rows and drops loc-usb (0x04).
  const int mask = data != nullptr ? *static_cast<const int*>(data) : 0;
  return (row->location & mask) != 0 ? VOL_TAB_FILTER_KEEP : VOL_TAB_FILTER_DROP;
}

// Follows pNext and frees each row; a null list is accepted and does nothing.
void NIMBVolTabListFree(VOL_TAB_ROW* rows) {
  while (rows != nullptr) {
    VOL_TAB_ROW* next = rows->pNext;
    std::free(rows);
    rows = next;
  }
}

int NIMBVolumeTableEnum(VOL_TAB_ROW** out, const VOL_TAB_FILTER* filter) {
  if (out == nullptr) {
    OXN_LOG("Bad parameters");
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  // Any answer other than 1 returns 0 without touching *out, so callers must initialise *out
  // themselves.
  if (NLIBCFileIsRegular(kVolumeTablePath) != 1) return 0;

  oxn::SzListOwner lines(NLIBCSzListAlloc(512));
  if (!lines) return -1;
  // A read failure is logged only at debug level and sets no error state here.
  if (NLIBCFileReadLines(kVolumeTablePath, lines.handle()) != 0) {
    OXN_LOGP(LOG_DEBUG, "Fail to open [%s]", kVolumeTablePath);
    return -1;
  }
  return oxn::volume::VolumeTableParse(lines.get(), out, filter);
}

// fields is reused for every line and cleared before each split.
int oxn::volume::VolumeTableParse(const NLIBCSzList* lines, VOL_TAB_ROW** out, const VOL_TAB_FILTER* filter) {
  oxn::SzListOwner fields(NLIBCSzListAlloc(512));
  if (!fields) return -1;
  RowListOwner kept;
  // Each line must split on blanks into exactly six fields: device path, mount point, status,
  // task, location word and container word. A line with another count, a field too long, a failed
  // allocation or an unknown location is skipped rather than failing the call.
  for (int i = 0; i < lines->count; ++i) {
    const char* line = NLIBCSzListGet(lines, i);
    NLIBCSzListClear(fields.get());
    if (NLIBCStrTok(line, " \t\r\n", fields.handle()) < 0) return -1;
    if (fields->count != 6) {
      OXN_LOGP(LOG_DEBUG, "Wrong volume table row format [%s]", Printable(line).c_str());
      continue;
    }
    RowOwner row(static_cast<VOL_TAB_ROW*>(std::calloc(1, sizeof(VOL_TAB_ROW))));
    if (!row) {
      OXN_LOGP(LOG_DEBUG, "calloc failed. %m");
      continue;
    }
    const auto field = [&](int n) { return NLIBCSzListGet(fields.get(), n); };
    // Paths are refused rather than cut, so a kept row always holds the full mount point.
    if (!CopyField(row->szDevPath, field(0)) || !CopyField(row->szMountPoint, field(1))) {
      OXN_LOGP(LOG_DEBUG, "Too long device path or mount point in volume table row [%s]", Printable(line).c_str());
      continue;
    }
    // Only the exact words "crashed" and "building" set the non-default status and task; any other
    // word reads as normal and no task.
    row->status = std::strcmp(field(2), "crashed") == 0 ? VOL_STATUS_CRASHED : VOL_STATUS_NORMAL;
    row->task = std::strcmp(field(3), "building") == 0 ? VOL_TASK_BUILDING : VOL_TASK_NONE;
    row->location = LocationOf(field(4));
    row->containerType = ContainerOf(field(5));
    if (row->location == 0) {
      OXN_LOGP(LOG_DEBUG, "Invalid location [%s] in volumetab column", field(4));
      // The table error state is set while the row is only skipped, so the call can still return 0
      // with this state set.
      NLIBC_ERR_SET(NIMB_VOL_ERR_TABLE);
      OXN_LOGP(LOG_DEBUG, "Fail to parse volume table column from [%s]", Printable(line).c_str());
      continue;
    }

    // Without a filter, or with a null filter function, every parsed row is kept.
    const int answer = filter != nullptr && filter->fn != nullptr ? filter->fn(row.get(), filter->data)
                                                                   : VOL_TAB_FILTER_KEEP;
    if (answer == VOL_TAB_FILTER_DROP) continue;
    if (answer == VOL_TAB_FILTER_ABORT) return -1;
    // Each kept row is pushed on the front, so the result lists the last kept line first: lines A,
    // B and C, all kept, give C, B, A.
    row->pNext = kept.release();
    kept.reset(row.release());
    // KEEP_STOP keeps this row and ends the reading. On the earlier ABORT return, kept frees the
    // rows gathered so far.
    if (answer == VOL_TAB_FILTER_KEEP_STOP) break;
  }
  *out = kept.release();
  return 0;
}
