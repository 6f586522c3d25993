// NLIBCFileGetKeyValue: reads the value of one key from a key-value file.
//
// The file is streamed in fixed blocks: non-matching lines are classified on the fly and
// skipped, so memory use is bounded by the value that is returned, whatever the file and line
// sizes.
#include <fcntl.h>

#include <climits>
#include <cstring>
#include <string_view>

#include "lib/core/error/error.h"
#include "lib/core/posix/fd.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/keyvalue/keyvalue_internal.h"
#include "lib/core/keyvalue/safe_file.h"

using oxn::kv::KeyLineMatcher;

int NLIBCFileGetKeyValue(const char* path, const char* key, char* buf, int size, int flags) {
  if (flags < 0 || path == nullptr || key == nullptr || (buf == nullptr && size != 0)) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  oxn::UniqueFd fd = oxn::OpenForReading(path);
  if (!fd) {
    NLIBC_ERR_SET(NLIBC_ERR_OPEN);
    return -1;
  }

  const bool last_match_wins = (flags & NLIBC_KV_LAST_MATCH) != 0;
  oxn::kv::LineReader reader(fd.get());
  KeyLineMatcher matcher(key);
  oxn::kv::ByteBuf raw;     // the raw value of the current matching line
  oxn::kv::ByteBuf result;  // the trimmed value of the last counting line
  enum class Phase { kMatching, kValue, kSkip } phase = Phase::kMatching;
  bool value_cut = false;  // a NUL ended the value's text
  long long needed = 0;    // length plus one of the current result; 0 while none

  matcher.StartLine();
  oxn::kv::LineSegment seg;
  // A read error ends the search like the end of the file, with what was found.
  while (reader.Next(&seg) > 0) {
    std::string_view rest = seg.bytes;
    if (phase == Phase::kMatching) {
      rest.remove_prefix(matcher.Feed(rest));
      if (matcher.result() == KeyLineMatcher::Result::kMatch && matcher.ended_by_equals()) {
        phase = Phase::kValue;
        raw.Clear();
        value_cut = false;
      } else if (matcher.result() != KeyLineMatcher::Result::kPending) {
        phase = Phase::kSkip;  // another key, a comment, or the key with no '=' (no value)
      }
    }
    if (phase == Phase::kValue && !value_cut && !rest.empty()) {
      const std::string_view text = oxn::kv::UpToNul(rest);
      value_cut = text.size() != rest.size();
      if (!raw.Append(text)) {
        NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
        return -1;
      }
    }
    if (!seg.ends_line) continue;

    // Nothing at all after the '=' means no value: the line does not count.
    if (phase == Phase::kValue && raw.size() > 0) {
      const std::string_view value = oxn::kv::TrimBlanksAndQuotes(raw.view());
      needed = static_cast<long long>(value.size()) + 1;
      // Held until the search ends: with the last match winning, an earlier value that fits
      // must not reach the caller's buffer when the final one does not.
      result.Clear();
      if (buf != nullptr && needed <= size && !result.Append(value)) {
        NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
        return -1;
      }
      if (!last_match_wins) break;
    }
    phase = Phase::kMatching;
    matcher.StartLine();
  }

  if (buf != nullptr && needed > size) {
    NLIBC_ERR_SET(NLIBC_ERR_BUFFER_SMALL);
    return -1;
  }
  if (needed == 0) {
    NLIBC_ERR_SET(NLIBC_ERR_KEY_NOT_FOUND);
    return 0;
  }
  if (buf != nullptr) std::memcpy(buf, result.c_str(), result.size() + 1);
  if (needed > INT_MAX) {  // only a length query can get here
    NLIBC_ERR_SET(NLIBC_ERR_BUFFER_SMALL);
    return -1;
  }
  return static_cast<int>(needed);
}
