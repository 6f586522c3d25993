// NIMBServiceCfgEnum and NIMBServiceEnum: the valid base files and the services they name;
// invalid base files are moved aside into the error folder.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/storage/service/service.h"
#include "lib/storage/service/service_internal.h"

namespace {

using oxn::service::kBaseDir;
using oxn::service::kErrorDir;

constexpr std::string_view kSuffix = ".cfg";
// A path longer than this many characters is skipped with a log entry, neither validated nor
// moved.
constexpr size_t kPathMax = 254;  // longest base file path handled

// Moves an invalid base file into the error folder.
void MoveAside(const std::string& path, const char* name) {
  // A failure here is only logged; if the folder is missing and cannot be made, the rename below
  // fails too and the file stays in place.
  if (::mkdir(kErrorDir, 0755) != 0) {
    const int err = errno;
    OXN_LOG("Failed to mkdir [%s] errno=%d/%m", kErrorDir, err);
  }
  // The file keeps its name inside the error folder, so rename replaces an earlier moved file of
  // the same name.
  const std::string target = std::string(kErrorDir) + "/" + name;
  if (::rename(path.c_str(), target.c_str()) != 0) {
    const int err = errno;
    OXN_LOG("Failed to move file [%s] to [%s] errno=%d/%m", path.c_str(), target.c_str(), err);
  }
}

}  // namespace

int NIMBServiceCfgEnum(NLIBCSzList** list) {
  if (list == nullptr || *list == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  oxn::SzListOwner names(NLIBCSzListAlloc(1024));
  // A failed allocation or enumeration returns -1 before anything is appended to *list.
  if (!names || NLIBCFileEnumDir(kBaseDir, nullptr, names.handle(), NLIBC_ENUM_FILE) < 0) return -1;
  for (int i = 0; i < names->count; ++i) {
    const char* name = NLIBCSzListGet(names.get(), i);
    const std::string_view view(name);
    // Only names ending in ".cfg" are considered; "web.cfg.bak", for example, is ignored and left
    // where it is.
    if (view.size() < kSuffix.size() || !view.ends_with(kSuffix)) continue;
    const std::string path = std::string(kBaseDir) + "/" + name;
    if (path.size() > kPathMax) {
      OXN_LOG("path of service config [%s] is too long, skipped", name);
      continue;
    }
    // A base file that fails validation is moved out of the base folder, so later enumerations no
    // longer see it.
    if (NIMBServiceCfgValidate(path.c_str()) == 0) {
      // A failed append stops at once, and the paths appended before it stay in *list.
      if (NLIBCSzListAppend(list, path.c_str()) < 0) return -1;
    } else {
      MoveAside(path, name);
    }
  }
  return 0;
}

int NIMBServiceEnum(NLIBCSzList** list) {
  if (list == nullptr || *list == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  oxn::SzListOwner paths(NLIBCSzListAlloc(512));
  // Building on NIMBServiceCfgEnum means that enumerating services also moves invalid base files
  // aside.
  if (!paths || NIMBServiceCfgEnum(paths.handle()) < 0) return -1;
  for (int i = 0; i < paths->count; ++i) {
    const std::string_view path(NLIBCSzListGet(paths.get(), i));
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is the name;
    // "/usr/nimb/etc/nimbservice.d/web.cfg" yields "web".
    std::string_view name = path.substr(path.rfind('/') + 1);
    name.remove_suffix(kSuffix.size());  // every listed path ends in ".cfg"
    if (NLIBCSzListAppend(list, std::string(name).c_str()) < 0) return -1;
  }
  return 0;
}
