// NIMBCksumCompareOutput: compares an entry's CRC and size with the reference checksum output
// of "/tmp/cksum.tmp".
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string_view>

#include "lib/core/cksum/cksum.h"
#include "lib/core/cksum/cksum_internal.h"
#include "lib/core/error/error.h"
#include "lib/core/posix/fd.h"

namespace {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

int NIMBCksumCompareOutput(const char* crc, const char* size) {
  if (crc == nullptr || size == nullptr) return NIMB_CKSUM_ERR_MISMATCH;
  // The file is this program's own; never read another file through a link put in its place.
  oxn::UniqueFd fd(::open(oxn::cksum::kTmpPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!fd) return NLIBC_ERR_OPEN;
  const oxn::UniqueFile fp(::fdopen(fd.get(), "r"));
  if (fp == nullptr) return NLIBC_ERR_OPEN;
  fd.release();

  char* raw = nullptr;
  size_t capacity = 0;
  const ssize_t len = ::getline(&raw, &capacity, fp.get());
  const std::unique_ptr<char, FreeDeleter> line(raw);
  if (len <= 0) return NIMB_CKSUM_ERR_MISMATCH;

  std::string_view rest(line.get(), static_cast<size_t>(len));
  constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();
  const std::string_view got_crc = oxn::cksum::NextField(rest, kUnlimited);
  const std::string_view got_size = oxn::cksum::NextField(rest, kUnlimited);
  if (got_crc.empty() || got_size.empty() || got_crc != crc || got_size != size) {
    return NIMB_CKSUM_ERR_MISMATCH;
  }
  return 0;
}
