// Shell command lines: quoting of values and running a line through the shell.
#include "lib/core/posix/shell.h"

#include <sys/wait.h>

#include <cstdlib>

namespace oxn {

std::string ShellQuote(std::string_view value) {
  std::string quoted;
  quoted.reserve(value.size() + 2);
  quoted.push_back('\'');
  for (const char c : value) {
    if (c == '\'') {
      quoted.append("'\\''");
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

int ShellExitCode(const char* command) {
  const int status = std::system(command);
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace oxn
