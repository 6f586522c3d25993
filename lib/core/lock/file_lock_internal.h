// Internals shared by the file-lock modules: closing one table entry.
#pragma once

#include "lib/core/lock/lock.h"

namespace oxn::filelock {

// Closes the entry's stream (no unlock) and marks the entry free. Returns fclose's result.
int CloseEntry(FILE_LOCK_ENTRY& entry);

}  // namespace oxn::filelock
