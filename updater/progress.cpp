// Progress file, update log and locked in-place writes. The first record of a run that finds
// no progress file is written to a temporary file and renamed into place; later records are
// written over the file in place under its lock.
#include "updater/progress.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "lib/core/error/error.h"
#include "lib/core/keyvalue/safe_file.h"
#include "lib/core/posix/fd.h"

namespace {

constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetrySleepUs = 337;

// The file does not exist yet: its first text goes into a temporary file beside it that is
// then put in place, so that no reader ever sees the file empty. 0 when placed; 1 when another
// process created the file meanwhile; else the result of UPDTFileWriteLocked (-1 nothing could
// be created, -3 the text could not be written or placed).
int CreateWithText(const char* path, const char* text) {
  oxn::TempFileBeside temp;
  oxn::UniqueFd fd;
  if (!temp.Create(path, 0644, &fd)) return -1;
  if (!oxn::WriteAll(fd.get(), text, std::strlen(text)) || ::close(fd.release()) != 0) return -3;
  if (temp.PlaceNew(path)) return 0;
  return errno == EEXIST ? 1 : -3;
}

}  // namespace

int UPDTFileWriteLocked(const char* path, const char* text, int retry) {
  if (path == nullptr || text == nullptr) return -1;
  // The file lives in /tmp: never follow a symbolic link planted there, never block on a FIFO,
  // and write into nothing but a regular file.
  oxn::UniqueFd fd;
  struct stat st;
  oxn::OpenStatus opened = oxn::OpenRegularFile(path, O_RDWR, oxn::LinkPolicy::kNever, &fd, &st);
  if (opened == oxn::OpenStatus::kMissing) {
    const int created = CreateWithText(path, text);
    if (created <= 0) return created;
    opened = oxn::OpenRegularFile(path, O_RDWR, oxn::LinkPolicy::kNever, &fd, &st);
  }
  if (opened != oxn::OpenStatus::kOk) return -1;

  bool locked = flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
  for (int attempt = 0; !locked && retry != 0 && attempt < kLockRetries; ++attempt) {
    usleep(kLockRetrySleepUs);
    locked = flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
  }
  if (!locked) return -2;

  const int result = oxn::WriteAll(fd.get(), text, std::strlen(text)) ? 0 : -3;
  flock(fd.get(), LOCK_UN);
  return result;
}

void UPDTProgressSet(char letter, int value) {
  value = std::min(value, 100);
  char record[24];
  std::snprintf(record, sizeof(record), "%c:%d:      ", letter, value);
  (void)UPDTFileWriteLocked(kProgressPath, record, 1);
}

void UPDTLog(const char* text) {
  if (text == nullptr) return;
  char stamp[64] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr) {
    std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);
  }
  // An allocation failure drops the line; it must not end the run.
  const size_t size = std::strlen(stamp) + 1 + std::strlen(text) + 1;
  const std::unique_ptr<char, decltype(&std::free)> line(static_cast<char*>(std::malloc(size)), std::free);
  if (!line) return;
  std::snprintf(line.get(), size, "%s\t%s", stamp, text);
  (void)NLIBCErrorLogSet(kUpdateLogPath, line.get());
}
