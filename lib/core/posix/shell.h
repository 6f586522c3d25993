// Shell command lines: quoting of values and running a line through /bin/sh.
#pragma once

#include <string>
#include <string_view>

namespace oxn {

// Returns value as one single-quoted shell word ('it'\''s' style), safe for any bytes but NUL.
[[nodiscard]] std::string ShellQuote(std::string_view value);

// Runs a command line through /bin/sh (the system() call) and returns its exit code, 0 to 255.
// -1 when the shell could not be run or the command was ended by a signal, which must not pass
// for success.
[[nodiscard]] int ShellExitCode(const char* command);

}  // namespace oxn
