// Progress file, update log and locked in-place writes. The first record of a run that finds
// no progress file (or one that is not root's own) is written to a temporary file and renamed
// into place; later records are written over the file in place under its lock.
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
#include "lib/core/posix/root_file.h"

namespace {

constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetrySleepUs = 337;
// A progress record that finds the file locked is tried again for up to one second.
constexpr int kRecordAttempts = 100;
constexpr useconds_t kRecordPauseUs = 10000;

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
  // and write into nothing but a regular file with no other name.
  oxn::UniqueFd fd;
  struct stat st;
  oxn::OpenStatus opened = oxn::OpenRegularFile(path, O_RDWR, oxn::LinkPolicy::kNever, &fd, &st);
  if (opened == oxn::OpenStatus::kMissing) {
    const int created = CreateWithText(path, text);
    if (created <= 0) return created;
    opened = oxn::OpenRegularFile(path, O_RDWR, oxn::LinkPolicy::kNever, &fd, &st);
  }
  if (opened != oxn::OpenStatus::kOk) return -1;
  // A second name means a hard link planted by someone: the record would go into that file. A
  // file of another user is theirs to rewrite: the record would not stay.
  if (st.st_nlink != 1 || st.st_uid != geteuid()) return -1;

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

namespace {

// The progress file lives in /tmp: anything at its path but root's own regular file with one
// name (another user's file, a link, a FIFO, a directory, a hard link) was planted there and is
// removed, so that the record creates the file afresh.
void ClearPlantedProgressFile() {
  switch (oxn::InspectFixedPath(kProgressPath)) {
    case oxn::Planted::kNothing:
    case oxn::Planted::kRootFile:
      return;
    case oxn::Planted::kForeign:
      OXN_LOG("replace %s: not root's own regular file", kProgressPath);
      if (!oxn::RemovePlanted(kProgressPath)) OXN_LOG("Failed to remove %s [%m]", kProgressPath);
      return;
    case oxn::Planted::kUnknown:
      OXN_LOG("Failed to check %s [%m]", kProgressPath);
      return;
  }
}

// Writes text over the start of root's own progress file without the lock. False when the file
// is not root's regular file with one name or the write failed.
bool WriteWithoutLock(const char* text) {
  oxn::UniqueFd fd;
  struct stat st;
  if (oxn::OpenRegularFile(kProgressPath, O_RDWR, oxn::LinkPolicy::kNever, &fd, &st) != oxn::OpenStatus::kOk ||
      st.st_uid != 0 || st.st_nlink != 1) {
    return false;
  }
  return oxn::WriteAll(fd.get(), text, std::strlen(text));
}

void SetProgress(char letter, int value, bool final_record) {
  value = std::min(value, 100);
  char record[24];
  std::snprintf(record, sizeof(record), "%c:%d:      ", letter, value);
  ClearPlantedProgressFile();
  int result = UPDTFileWriteLocked(kProgressPath, record, 0);
  for (int attempt = 1; (result == -2 || result == -1) && attempt < kRecordAttempts; ++attempt) {
    if (result == -1) {
      // Planted again since the check: clear the path once more.
      if (oxn::InspectFixedPath(kProgressPath) != oxn::Planted::kForeign) break;
      ClearPlantedProgressFile();
    } else {
      usleep(kRecordPauseUs);
    }
    result = UPDTFileWriteLocked(kProgressPath, record, 0);
  }
  if (result == -2 && final_record) {
    // Whoever holds the lock must not hide how the run ended.
    OXN_LOG("%s stays locked: write the last record without the lock", kProgressPath);
    if (!WriteWithoutLock(record)) OXN_LOG("Failed to write %s [%m]", kProgressPath);
  }
}

}  // namespace

void UPDTProgressSet(char letter, int value) { SetProgress(letter, value, false); }

void UPDTProgressSetFinal(char letter, int value) { SetProgress(letter, value, true); }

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
