// Shell commands and the mount helpers of the driver.
#include "updater/updater_util.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "lib/core/error.h"
#include "lib/core/shell.h"
#include "updater/driver_state.h"

namespace {

constexpr size_t kCommandMax = 1023;  // command lines are limited to 1024-byte buffers

// Exit code of a shell command line, or -1 when the shell could not be run.
int ShellExitCode(const std::string& command) {
  const int ret = std::system(command.c_str());
  if (ret == -1) return -1;
  return (ret >> 8) & 0xFF;
}

}  // namespace

int UPDTExecute(const char* command) {
  if (command == nullptr) return -1;
  const int ret = std::system(command);
  if (ret == -1) {
    OXN_LOG("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, command, -1);
    return -1;
  }
  const int code = ret / 256;
  if (code != 0) {
    OXN_LOG("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, command, code);
    return -1;
  }
  return 0;
}

int UPDTUmount(const char* path) {
  if (path == nullptr) return -1;
  const std::string command = std::string(oxn::State().networkInstall ? "/bin/umount -f " : "/bin/umount -R ") +
                              oxn::ShellQuote(path);
  if (command.size() > kCommandMax) {
    OXN_LOG("command too long, not run: umount %s", path);
    return -1;
  }
  return ShellExitCode(command);
}
