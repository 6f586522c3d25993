// The update driver: command line, run-mode dispatch and the stages of the full update.
#include "updater/updater.h"

namespace oxn {

int UpdaterMain(int, char**) { return 0; }

}  // namespace oxn
