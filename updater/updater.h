// The update driver: command line, run-mode dispatch and the stages of the full update.
#pragma once

namespace oxn {

// Runs the program with its command line; returns the exit status.
[[nodiscard]] int UpdaterMain(int argc, char** argv);

}  // namespace oxn
