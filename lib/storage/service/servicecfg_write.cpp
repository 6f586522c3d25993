// NIMBServiceCfgJsonFileWrite and NIMBServiceCfgRootObjectSet: writing a layer file.
//
// The JSON text goes into a temporary file "<path>.XXXXXX" beside the target, which is given
// mode 0644, synced and closed, and only then renamed over the path: readers see the old or the
// new file, and a failure or a crash never leaves a partly written one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/core/error/error.h"
#include "lib/core/posix/fd.h"
#include "lib/storage/fs/fs.h"
#include "lib/storage/service/service.h"
#include "lib/storage/service/service_internal.h"

namespace {

constexpr size_t kPathMax = 4095;

// Removes the temporary file on every way out unless it was renamed over the target.
class TempFile {
 public:
  explicit TempFile(std::string name) : name_(std::move(name)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (created_) ::unlink(name_.c_str());
  }
  [[nodiscard]] bool Create(oxn::UniqueFd* fd) {
    fd->reset(::mkostemp(name_.data(), O_CLOEXEC));
    created_ = static_cast<bool>(*fd);
    return created_;
  }
  [[nodiscard]] const char* name() const { return name_.c_str(); }
  void Renamed() { created_ = false; }

 private:
  std::string name_;
  bool created_ = false;
};

// Syncs the folder so that the rename itself survives a crash; best effort.
void SyncDir(const std::string& dir) {
  const oxn::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

}  // namespace

int NIMBServiceCfgJsonFileWrite(const char* path, json_object* object) {
  using namespace oxn::service;
  if (path == nullptr) {
    LogBadArgument(kArgPath);
    return -1;
  }
  if (object == nullptr) {
    LogBadArgument(kArgObject);
    return -1;
  }
  const std::string target(path);
  const size_t slash = target.rfind('/');
  if (slash == std::string::npos) {
    OXN_LOG("faild to get dir path [%s]", path);
    return -1;
  }
  const std::string dir = slash == 0 ? "/" : target.substr(0, slash);
  if (NIMBFSMkdirP(dir.c_str(), nullptr, 1, 0, 0, 0755) != 0 && errno != EEXIST) {
    OXN_LOG("NIMBFSMkdirP(%s) failed. [0x%04X %s:%d] (%m)", dir.c_str(), OXN_ERRSTATE);
    return -1;
  }
  if (target.size() + 7 > kPathMax) {
    OXN_LOG("temporary file name for [%s] is too long", path);
    NLIBC_ERR_SET(NLIBC_ERR_OPEN);
    return -1;
  }
  TempFile temp(target + ".XXXXXX");
  oxn::UniqueFd fd;
  if (!temp.Create(&fd)) {
    NLIBC_ERR_SET(NLIBC_ERR_OPEN);
    return -1;
  }
  size_t length = 0;
  const char* text = json_object_to_json_string_length(object, JSON_C_TO_STRING_PRETTY, &length);
  if (text == nullptr || !oxn::WriteAll(fd.get(), text, length)) {
    NLIBC_ERR_SET(NLIBC_ERR_WRITE);
    return -1;
  }
  if (::fchmod(fd.get(), 0644) != 0) {
    OXN_LOG("Fail to chmod [%s]. errno=%m", temp.name());
    return -1;
  }
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    NLIBC_ERR_SET(NLIBC_ERR_WRITE);
    return -1;
  }
  if (::rename(temp.name(), path) != 0) {
    NLIBC_ERR_SET(NLIBC_ERR_RENAME);
    return -1;
  }
  temp.Renamed();
  SyncDir(dir);
  return 0;
}

int NIMBServiceCfgRootObjectSet(const char* service, json_object* object, int layer) {
  if (service == nullptr || object == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  char path[kPathMax + 1];
  if (NIMBServiceCfgConfigPathGet(layer, service, path, sizeof(path)) != 0) return -1;
  return NIMBServiceCfgJsonFileWrite(path, object) == 0 ? 0 : -1;
}
