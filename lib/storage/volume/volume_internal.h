// Helpers shared by the volume table reader and the volume list builder.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>

#include "lib/core/strings/szlist.h"
#include "lib/storage/volume/volume.h"

namespace oxn::volume {

// Copies text into a fixed path field; false when it does not fit (it is never cut).
template <size_t N>
bool CopyField(char (&dst)[N], const char* text) {
  const size_t n = std::strlen(text);
  if (n >= N) return false;
  std::memcpy(dst, text, n + 1);
  return true;
}

// Copies text into a fixed text field that is only shown, never used as a path: cut to fit.
template <size_t N>
void CutField(char (&dst)[N], const char* text) {
  const size_t n = std::min(std::strlen(text), N - 1);
  std::memcpy(dst, text, n);
  dst[n] = '\0';
}

// The rows of the volume table's lines (as NLIBCFileReadLines hands them out) that the filter
// keeps, last kept line first, into *out. 0, or -1 (*out untouched).
[[nodiscard]] int VolumeTableParse(const NLIBCSzList* lines, VOL_TAB_ROW** out, const VOL_TAB_FILTER* filter);

struct RowListFree {
  void operator()(VOL_TAB_ROW* rows) const { NIMBVolTabListFree(rows); }
};
using RowListOwner = std::unique_ptr<VOL_TAB_ROW, RowListFree>;

struct InfoListFree {
  void operator()(VOL_INFO* list) const { NIMBVolInfoListFree(list); }
};
using InfoListOwner = std::unique_ptr<VOL_INFO, InfoListFree>;

}  // namespace oxn::volume
