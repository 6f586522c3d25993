// UPDTBiosUpdate: flashes the archive's BIOS image with the vendor's flash utility, after loading
// the kernel module it needs; an archive without an image has no BIOS update.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>

#include <cerrno>
#include <string>

#include "lib/core/conf/conf.h"
#include "lib/core/error/error.h"
#include "lib/core/proc/proc.h"
#include "lib/core/posix/root_file.h"
#include "lib/core/posix/shell.h"
#include "updater/bootmedia/bootmedia.h"

namespace {

constexpr const char* kBiosImage = "bios.ROM";
constexpr const char* kFlasher = "H2OFFT-Lx64";
constexpr const char* kFlasherConfig = "platform.ini";
constexpr const char* kModulePath = "/lib/modules/phy_alloc_0810_x64.ko";
constexpr const char* kModuleName = "phy_alloc";

bool Exists(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0;
}

// Every step up to the flash itself; the module is unloaded by the caller in every case.
int FlashBios() {
  if (!Exists(kBiosImage)) {
    OXN_LOG("No image provided, skip BIOS updating. System updating sequence continue...\n");
    return 0;
  }
  char model[32] = "";
  if (NIMBHWVersionGet(model, sizeof(model)) != 0) {
    OXN_LOG("Failed to get model");
    return -1;
  }
  struct utsname kernel {};
  if (uname(&kernel) != 0) {
    OXN_LOG("fail to get architecture type");
    return -1;
  }
  if (!Exists(kFlasherConfig) || !Exists(kFlasher) || !Exists(kModulePath)) {
    OXN_LOG("Bios upgrade needed file not exist, skip BIOS updating");
    return -1;
  }
  // The flasher runs as root from the working directory (the update directory).
  if (const oxn::ProgramTrust trust = oxn::CheckRootProgram(".", kFlasher); trust != oxn::ProgramTrust::kTrusted) {
    OXN_LOG("refuse to run %s: %s", kFlasher, oxn::ProgramTrustText(trust));
    return -1;
  }
  if (mknod("/dev/mem", S_IFCHR | 0640, makedev(1, 1)) != 0 && errno != EEXIST) {
    OXN_LOG("fail to mknod /dev/mem, errno=%d", errno);
    return -1;
  }
  if (NLIBCProcExeclQuiet("/sbin/insmod", kModulePath) != 0) {
    OXN_LOG("insert module failed!");
    return -1;
  }
  const std::string command = std::string("./") + kFlasher + " " + kBiosImage + " -BIOS -ALL -N";
  const int code = oxn::ShellExitCode(command.c_str());
  if (code == 0 || code == 4) return 0;
  NLIBC_ERR_SET(NLIBC_ERR_EXEC);
  OXN_LOG("%s failed! %d", command.c_str(), code);
  return -1;
}

}  // namespace

int UPDTBiosUpdate() {
  const int result = FlashBios();
  (void)NLIBCProcExeclQuiet("/sbin/rmmod", kModuleName);
  return result;
}
