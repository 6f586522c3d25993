// UPDTResetServiceReason: after a failed update from build 7135, removes the reason word
// "oxn-upgrade" from the runtime "custom" list of every package service.
#include <cstring>

#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/strings/szlist.h"
#include "lib/storage/service/service.h"
#include "updater/post/post.h"

namespace {

constexpr char kVersionFile[] = "/etc.defaults/VERSION";
// The build number is compared as a whole string with strcmp, not parsed as a number, so only a
// value exactly equal to this one starts the reset.
constexpr char kResetBuild[] = "7135";
constexpr char kReason[] = "oxn-upgrade";

}  // namespace

void UPDTResetServiceReason() {
  char build[16];
  if (NLIBCFileGetKeyValue(kVersionFile, "buildnumber", build, sizeof(build), 0) < 1) {
    OXN_LOG("Failed to get build number [0x%04X %s:%d]", OXN_ERRSTATE);
    return;
  }
  if (std::strcmp(build, kResetBuild) != 0) {
    OXN_LOG("No need to reset reason for v.%s ", build);
    return;
  }
  OXN_LOG("Start reset reason for v.%s ", build);

  oxn::SzListOwner services(NLIBCSzListAlloc(1024));
  oxn::SzListOwner custom(NLIBCSzListAlloc(1024));
  if (!services || !custom) {
    OXN_LOG("Failed to alloc list [0x%04X %s:%d]", OXN_ERRSTATE);
    return;
  }
  if (NIMBServiceEnum(services.handle()) < 0) {
    OXN_LOG("Failed to enum service [0x%04X %s:%d]", OXN_ERRSTATE);
    return;
  }
  for (int i = 0; i < services->count; ++i) {
    const char* name = NLIBCSzListGet(services.get(), i);
    // Empty names and services that are not packages are skipped before any configuration is read.
    if (name == nullptr || name[0] == '\0' || NIMBServiceIsPackage(name) == 0) continue;
    NLIBCSzListClear(custom.get());
    if (NIMBServiceCfgConfigInfoGet(name, CFGINFO_CUSTOM, custom.handle()) < 0) {
      OXN_LOG("Failed to get info of %s [0x%04X %s:%d]", name, OXN_ERRSTATE);
      continue;
    }
    // Only the first occurrence of the reason word is removed; a duplicate would stay in the list.
    const int index = NLIBCSzListFind(custom.get(), kReason);
    if (index < 0) continue;
    // The list is written back only when the word was found, and a failure here is logged without
    // stopping the loop over the other services.
    if (NLIBCSzListRemove(custom.get(), index) == nullptr ||
        NIMBServiceCfgConfigInfoSet(name, CFGINFO_CUSTOM, custom.get()) < 0) {
      OXN_LOG("Failed to reset %s [0x%04X %s:%d]", name, OXN_ERRSTATE);
    }
  }
}
