// The mount table readers over an open table stream, so that the parsing can be driven from any
// text: the public operations open "/proc/mounts" and pass it here.
#pragma once

#include <cstdio>

#include "lib/storage/fs/fs.h"

namespace oxn::fs {

// FSInfoGetAll over the mount table stream (read with getmntent_r). Same result.
[[nodiscard]] int InfoGetAllFrom(FILE* table, const NLIBCSzList* paths, FS_INFO*** out);

// NIMBFSPathEnum over the mount table stream; list must be valid. Same result.
[[nodiscard]] int PathEnumFrom(FILE* table, const FS_PATH_FILTER* filter, NLIBCSzList** list);

}  // namespace oxn::fs
