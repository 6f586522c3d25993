// NLIBCFileSetKeyValue: sets one key of a key-value file.
//
// An existing file is rewritten into a temporary file "<path>.XXXXXX" beside it, which takes
// the file's owner, group and mode, is synced, and is renamed over the path; until that rename
// the file itself is never written; the directory is synced after the rename. A missing file is
// created the same way, through a temporary file put in place without replacing anything. Only
// regular files are read; a link is followed only where the protected-symlinks rule allows.
// Lines stream through in fixed blocks; only the start of a line that may still carry the key
// is held back until the line is decided.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/core/error/error.h"
#include "lib/core/posix/fd.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/keyvalue/keyvalue_internal.h"
#include "lib/core/keyvalue/safe_file.h"

using oxn::kv::ByteBuf;
using oxn::kv::KeyLineMatcher;

namespace {

// A file that appears while the missing file is being created is rewritten; this many times.
constexpr int kCreateTries = 3;

// Buffered writer on a descriptor; remembers the first failure.
class FdWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  [[nodiscard]] bool Write(std::string_view s) {
    if (s.empty()) return true;  // an empty view may have no data pointer at all
    if (len_ + s.size() > sizeof buf_) {
      if (!Flush()) return false;
      if (s.size() >= sizeof buf_) return WriteAll(s.data(), s.size());
    }
    std::memcpy(buf_ + len_, s.data(), s.size());
    len_ += s.size();
    return true;
  }

  [[nodiscard]] bool Flush() {
    const size_t n = len_;
    len_ = 0;
    return WriteAll(buf_, n);
  }

 private:
  [[nodiscard]] bool WriteAll(const char* p, size_t n) const { return oxn::WriteAll(fd_, p, n); }

  int fd_;
  size_t len_ = 0;
  char buf_[64 * 1024];
};

// A line format holds at most two "%s" (the key, then the value) and "%%"; any other
// conversion would read arguments that are not there.
[[nodiscard]] bool IsValidFormat(std::string_view fmt) {
  int strings = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    if (++i == fmt.size()) return false;
    if (fmt[i] == 's') {
      if (++strings > 2) return false;
    } else if (fmt[i] != '%') {
      return false;
    }
  }
  return true;
}

// Writes format(key, value) for a format accepted by IsValidFormat.
[[nodiscard]] bool WriteFormatted(FdWriter& out, std::string_view fmt, std::string_view key,
                                  std::string_view value) {
  const std::string_view args[2] = {key, value};
  int next_arg = 0;
  size_t run = 0;  // start of the literal text not yet written
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    if (!out.Write(fmt.substr(run, i - run))) return false;
    ++i;
    if (!out.Write(fmt[i] == 's' ? args[next_arg++] : std::string_view("%"))) return false;
    run = i + 1;
  }
  return out.Write(fmt.substr(run));
}

// Closes a descriptor, reporting the close's result.
[[nodiscard]] bool CloseChecked(oxn::UniqueFd& fd) { return ::close(fd.release()) == 0; }

// Result of putting a new file in place.
enum class Placed { kDone, kFailed, kAppeared };

// After the new file is in place the call has taken effect, whatever comes next: a directory
// that cannot be synced is logged, and the result still tells what is on disk.
void SyncDirectoryOf(const char* path) {
  if (!oxn::SyncParentDirectory(path)) OXN_LOG("fsync of the directory of %s failed, errno=%d", path, errno);
}

// The file does not exist: write the one line into a temporary file beside it and put that in
// place without replacing a file that appeared meanwhile, so that a failure or a kill leaves no
// file at all. The new file gets the process's default mode.
Placed CreateWithLine(const char* path, std::string_view fmt, std::string_view key, std::string_view value) {
  oxn::TempFileBeside temp;
  oxn::UniqueFd fd;
  if (!temp.Create(path, 0666, &fd)) {
    NLIBC_ERR_SET(NLIBC_ERR_OPEN);
    return Placed::kFailed;
  }
  {
    FdWriter out(fd.get());
    if (!WriteFormatted(out, fmt, key, value) || !out.Flush() || ::fsync(fd.get()) != 0) {
      NLIBC_ERR_SET(NLIBC_ERR_WRITE);
      return Placed::kFailed;
    }
  }
  if (!CloseChecked(fd)) {
    NLIBC_ERR_SET(NLIBC_ERR_WRITE);
    return Placed::kFailed;
  }
  if (!temp.PlaceNew(path)) {
    if (errno == EEXIST) return Placed::kAppeared;
    NLIBC_ERR_SET(NLIBC_ERR_RENAME);
    return Placed::kFailed;
  }
  SyncDirectoryOf(path);
  return Placed::kDone;
}

// Copies the file on `in` to `out`, writing format(K, value) in place of the first line that
// carries the key and dropping the later ones; appends the line when none does.
// 0 on success; -1 with the failure recorded.
int CopyReplacing(int in, FdWriter& out, std::string_view fmt, std::string_view key,
                  std::string_view value) {
  oxn::kv::LineReader reader(in);
  KeyLineMatcher matcher(key);
  ByteBuf head;  // bytes of the current line from earlier segments while it is undecided
  enum class Phase { kMatching, kCopy, kDrop } phase = Phase::kMatching;
  bool replaced = false;
  bool any_byte = false;     // the file is not empty
  bool last_newline = true;  // the file's last line ends with a line feed

  matcher.StartLine();
  oxn::kv::LineSegment seg;
  for (;;) {
    const int r = reader.Next(&seg);
    if (r == 0) break;
    if (r < 0) {
      NLIBC_ERR_SET(NLIBC_ERR_WRITE);  // the read stopped before the end of the file
      return -1;
    }
    any_byte = any_byte || !seg.bytes.empty() || seg.newline;
    // The segment with its line feed, as it stands in the reader's block.
    const std::string_view whole(seg.bytes.data(), seg.bytes.size() + (seg.newline ? 1 : 0));
    bool ok = true;

    if (phase == Phase::kMatching) {
      size_t used = matcher.Feed(seg.bytes);
      if (matcher.result() == KeyLineMatcher::Result::kPending) {
        if (!seg.ends_line) {
          if (!head.Append(seg.bytes)) {
            NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
            return -1;
          }
          continue;
        }
        matcher.EndLine(seg.newline);
        used = seg.bytes.size();
      }
      if (matcher.result() == KeyLineMatcher::Result::kNoMatch) {
        ok = out.Write(head.view()) && out.Write(whole);
        phase = Phase::kCopy;
      } else {
        // The line carries the key. Its key text K is the line's text before the '=' that
        // ends the key piece, blanks and quotes kept. Without '=' it is the line's text (up to
        // a NUL) less trailing blanks, so that the line reads back as the key with the value.
        // Leading '=' characters stay part of K: cutting at the line's very first '=' would turn
        // "==key=v" into "=new", a line that no longer carries the key.
        if (!head.Append(seg.bytes.substr(0, used))) {
          NLIBC_ERR_SET(NLIBC_ERR_NOMEM);
          return -1;
        }
        std::string_view k = head.view();
        if (matcher.ended_by_equals()) {
          k.remove_suffix(1);
        } else {
          k = oxn::kv::UpToNul(k);
          while (!k.empty() && oxn::kv::IsBlank(k.back())) k.remove_suffix(1);
        }
        if (!replaced) ok = WriteFormatted(out, fmt, k, value);
        replaced = true;
        phase = Phase::kDrop;  // the rest of the line; later lines of the key drop whole
      }
    } else if (phase == Phase::kCopy) {
      ok = out.Write(whole);
    }
    if (!ok) {
      NLIBC_ERR_SET(NLIBC_ERR_WRITE);
      return -1;
    }
    if (seg.ends_line) {
      last_newline = seg.newline;
      phase = Phase::kMatching;
      head.Clear();
      matcher.StartLine();
    }
  }

  if (!replaced) {
    if ((any_byte && !last_newline && !out.Write("\n")) || !WriteFormatted(out, fmt, key, value)) {
      NLIBC_ERR_SET(NLIBC_ERR_WRITE);
      return -1;
    }
  }
  return 0;
}

}  // namespace

int NLIBCFileSetKeyValue(const char* path, const char* key, const char* value, const char* format) {
  if (path == nullptr || key == nullptr || value == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  const std::string_view fmt = format != nullptr ? format : "%s=%s\n";
  if (!IsValidFormat(fmt)) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }

  // The file is created only when nothing is there, never when it merely cannot be opened:
  // that would destroy its content. If a file appears while it is being created, that file is
  // rewritten instead.
  oxn::UniqueFd in;
  struct stat st;
  for (int attempt = 0;; ++attempt) {
    const oxn::OpenStatus opened = oxn::OpenRegularFile(path, O_RDONLY, oxn::LinkPolicy::kProtected, &in, &st);
    if (opened == oxn::OpenStatus::kOk) break;
    if (opened == oxn::OpenStatus::kStatFailed) {
      NLIBC_ERR_SET(NLIBC_ERR_STAT);
      return -1;
    }
    if (opened != oxn::OpenStatus::kMissing || attempt == kCreateTries) {
      NLIBC_ERR_SET(NLIBC_ERR_OPEN);
      return -1;
    }
    const Placed created = CreateWithLine(path, fmt, key, value);
    if (created == Placed::kDone) return 1;
    if (created == Placed::kFailed) return -1;
  }

  oxn::TempFileBeside temp;
  oxn::UniqueFd out_fd;
  if (!temp.Create(path, 0600, &out_fd)) {
    NLIBC_ERR_SET(NLIBC_ERR_OPEN);
    return -1;
  }
  {
    FdWriter out(out_fd.get());
    if (CopyReplacing(in.get(), out, fmt, key, value) != 0) return -1;
    // Owner before mode: a change of owner clears the set-id bits. Both before the sync, so
    // that the renamed file is durable with its final attributes.
    if (!out.Flush() || ::fchown(out_fd.get(), st.st_uid, st.st_gid) != 0 ||
        ::fchmod(out_fd.get(), st.st_mode & 07777) != 0 || ::fsync(out_fd.get()) != 0) {
      NLIBC_ERR_SET(NLIBC_ERR_WRITE);
      return -1;
    }
  }
  if (!CloseChecked(out_fd)) {
    NLIBC_ERR_SET(NLIBC_ERR_WRITE);
    return -1;
  }
  if (!temp.RenameOver(path)) {
    NLIBC_ERR_SET(NLIBC_ERR_RENAME);
    return -1;
  }
  SyncDirectoryOf(path);
  return 1;
}
