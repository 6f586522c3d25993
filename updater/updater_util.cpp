// Shell commands and the mount helpers of the driver.
#include "updater/updater_util.h"

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include "lib/core/error/error.h"
#include "lib/core/posix/shell.h"
#include "lib/storage/fs/fs.h"
#include "updater/driver_state.h"

namespace {

constexpr size_t kCommandMax = 1023;  // command lines are limited to 1024-byte buffers

// Exit code of a command line formed into a 1024-byte buffer; a line that would not fit is not
// run at all (-1), since a cut command does something else.
int ShellExitCode(const std::string& command) {
  if (command.size() > kCommandMax) {
    OXN_LOG("command too long, not run: %.64s...", command.c_str());
    return -1;
  }
  return oxn::ShellExitCode(command.c_str());
}

}  // namespace

int UPDTExecute(const char* command) {
  if (command == nullptr) return -1;
  // A command ended by a signal counts as failed (-1), not as exit code 0.
  const int code = oxn::ShellExitCode(command);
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
  return ShellExitCode(command);
}

int UPDTMountRoot(const char* device) {
  if (device == nullptr) return -1;
  const std::string root = kMountRootPath;
  errno = 0;
  const int made = ShellExitCode("/bin/mkdir -p " + oxn::ShellQuote(root) + " > /dev/null 2>&1");
  if (made != 0 && errno != EEXIST) {
    OXN_LOG("fail to make directory :%s", root.c_str());
    return made;
  }

  FS_INFO* info = nullptr;
  const int found = NIMBFSInfoGet(root.c_str(), &info);
  const std::unique_ptr<FS_INFO, decltype(&NIMBFSInfoFree)> owner(found > 0 ? info : nullptr, NIMBFSInfoFree);
  if (owner && std::string_view(owner->szDevice) == device) {
    OXN_LOG("already mounted. dev=%s, path=%s", device, root.c_str());
    return 0;
  }
  const int mounted = ShellExitCode("/bin/mount " + oxn::ShellQuote(device) + " " + oxn::ShellQuote(root));
  if (mounted != 0) {
    OXN_LOG("mount root partition failed. devPath=%s, path=%s", device, root.c_str());
    return mounted;
  }
  return 0;
}
