// The version records (UPDTPatchVersionGet, UPDTSysVersionGet). The input is the VERSION file
// of an archive directory, and both VERSION and nimbinfo.conf of an installed root. Properties:
// the result, the result code and every field agree with a reference reader written from the
// record's rules (buffer sizes, base-10 conversion that stops at the first non-digit and keeps
// the low 32 bits, the OXN version number, validation); a read that fails before the record is
// stored leaves it untouched; texts stay inside their fields.
#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/keyvalue/keyvalue.h"
#include "tests/fuzz/fuzz_support.h"
#include "updater/version.h"

namespace {

// The value of key when it fits a buffer of size bytes; nothing when it is missing or does not.
std::optional<std::string> Value(const std::string& path, const char* key, size_t size) {
  // The first call, without a buffer, yields the byte count the value needs; the value counts only
  // when that count is between 1 and size and the second call fills exactly that many, so with
  // size 5 a count of 6 means the key is treated as missing.
  const int n = NLIBCFileGetKeyValue(path.c_str(), key, nullptr, 0, 0);
  if (n < 1 || static_cast<size_t>(n) > size) return std::nullopt;
  std::vector<char> buf(static_cast<size_t>(n));
  if (NLIBCFileGetKeyValue(path.c_str(), key, buf.data(), n, 0) != n) return std::nullopt;
  return std::string(buf.data());
}

// Base-10 conversion as strtoll does it: leading white space, a sign, digits up to the first
// other character; saturated at the 64-bit limits.
int64_t Decimal(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
  bool negative = false;
  // A sign is taken only right after the leading white space: " -5" gives -5 but "- 5" gives 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  unsigned __int128 v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
    // The accumulator is clamped at 2^63 so it cannot overflow and a minus sign can still reach
    // INT64_MIN: "-9223372036854775808" gives INT64_MIN, and twenty nines give INT64_MAX.
    if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) v = static_cast<unsigned __int128>(INT64_MAX) + 1;
  }
  if (negative) return v > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MIN : -static_cast<int64_t>(v);
  return v > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
}

// Keeps the low 32 bits as a signed int: 4294967297 gives 1 and 4294967295 gives -1.
int Low32(int64_t v) { return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// The field must hold a terminator within its size and equal want cut to size - 1 characters; a
// 5-byte field expected from "123456" must read "1234".
bool FieldText(const char* field, size_t size, const std::string& want) {
  return strnlen(field, size) < size && want.substr(0, size - 1) == field;
}

void CheckPatch(const std::string& dir, const std::string& path, size_t file_size) {
  PATCH_VERSION_INFO record;
  // Filled with 0x5a bytes so the comparison with untouched detects any write on the failure
  // paths.
  std::memset(&record, 0x5a, sizeof record);
  PATCH_VERSION_INFO untouched = record;
  int code = -1;
  const int rc = UPDTPatchVersionGet(dir.c_str(), &record, &code);

  int want_code = 0;
  const auto unique = Value(path, "unique", 129);
  const auto major = Value(path, "majorversion", 5);
  const auto minor = Value(path, "minorversion", 5);
  const auto phase = Value(path, "buildphase", 17);
  const auto product = Value(path, "productversion", 33);
  const auto build = Value(path, "buildnumber", 9);
  const char* size_keys[4] = {"extractsize", "packageextractsize", "indexdbextractsize", "nimbhdpackimgextractsize"};
  std::optional<std::string> sizes[4];
  for (int i = 0; i < 4; ++i) sizes[i] = Value(path, size_keys[i], 128);
  // Error precedence: an empty file gives the version error before unique is looked at, a missing
  // or oversized unique comes next, and productversion is never required.
  if (file_size == 0) {
    want_code = UPDT_ERR_PATCH_VERSION;
  } else if (!unique) {
    want_code = UPDT_ERR_PATCH_UNIQUE;
  } else if (!major || !minor || !phase || !build || !sizes[0] || !sizes[1] || !sizes[2] || !sizes[3]) {
    want_code = UPDT_ERR_PATCH_VERSION;
  }
  if (want_code != 0) {
    FUZZ_CHECK(rc == -1 && code == want_code);
    FUZZ_CHECK(std::memcmp(&record, &untouched, sizeof record) == 0);
    return;
  }
  const int maj = Low32(Decimal(*major));
  const int min = Low32(Decimal(*minor));
  // Major 7 and minor 12 give 712; minor 123 gives 723, since only its last two digits count.
  const int oxn = maj * 100 + min % 100;
  const int bld = Low32(Decimal(*build));
  FUZZ_CHECK(record.majorversion == maj && record.minorversion == min && record.oxnVersion == oxn);
  FUZZ_CHECK(record.buildnumber == bld && record.buildphase == Low32(Decimal(*phase)));
  FUZZ_CHECK(record.extractsize == Decimal(*sizes[0]) && record.packageextractsize == Decimal(*sizes[1]));
  FUZZ_CHECK(record.indexdbextractsize == Decimal(*sizes[2]) && record.nimbhdpackimgextractsize == Decimal(*sizes[3]));
  FUZZ_CHECK(FieldText(record.unique, sizeof record.unique, *unique));
  FUZZ_CHECK(FieldText(record.productversion, sizeof record.productversion, product.value_or("")));
  // The fields were already checked, so the record is stored even when validation then fails:
  // buildnumber 0, or major 0 with minor 99 (oxn 99), must give -1 with the version code.
  const bool valid = bld != 0 && oxn > 99;
  FUZZ_CHECK(valid ? rc == 0 : rc == -1 && code == UPDT_ERR_PATCH_VERSION);
}

// Same rules as CheckPatch without the empty-file case and the size keys, with os_name optional.
// Both installed files hold the same text, so the reference reads VERSION alone.
void CheckSystem(const std::string& root, const std::string& path) {
  SYSTEM_VERSION_INFO record;
  std::memset(&record, 0x5a, sizeof record);
  SYSTEM_VERSION_INFO untouched = record;
  int code = -1;
  const int rc = UPDTSysVersionGet(root.c_str(), &record, &code);

  const auto unique = Value(path, "unique", 129);
  const auto os_name = Value(path, "os_name", 9);
  const auto major = Value(path, "majorversion", 5);
  const auto minor = Value(path, "minorversion", 5);
  const auto phase = Value(path, "buildphase", 17);
  const auto product = Value(path, "productversion", 33);
  const auto build = Value(path, "buildnumber", 9);
  int want_code = 0;
  if (!unique) {
    want_code = UPDT_ERR_SYS_UNIQUE;
  } else if (!major || !minor || !phase || !build) {
    want_code = UPDT_ERR_SYS_VERSION;
  }
  if (want_code != 0) {
    FUZZ_CHECK(rc == -1 && code == want_code);
    FUZZ_CHECK(std::memcmp(&record, &untouched, sizeof record) == 0);
    return;
  }
  const int maj = Low32(Decimal(*major));
  const int min = Low32(Decimal(*minor));
  const int oxn = maj * 100 + min % 100;
  const int bld = Low32(Decimal(*build));
  FUZZ_CHECK(record.majorversion == maj && record.minorversion == min && record.oxnVersion == oxn);
  FUZZ_CHECK(record.buildnumber == bld && record.buildphase == Low32(Decimal(*phase)));
  FUZZ_CHECK(FieldText(record.unique, sizeof record.unique, *unique));
  // A missing or oversized os_name must come out as OXN.
  FUZZ_CHECK(FieldText(record.os_name, sizeof record.os_name, os_name.value_or("OXN")));
  FUZZ_CHECK(FieldText(record.productversion, sizeof record.productversion, product.value_or("")));
  const bool valid = bld != 0 && oxn > 99;
  FUZZ_CHECK(valid ? rc == 0 : rc == -1 && code == UPDT_ERR_SYS_VERSION);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = std::string(oxn::fuzz::kScratch) + "/archive";
  static const std::string root = std::string(oxn::fuzz::kScratch) + "/root";
  // Static so the scratch directories are made once per process; repeating mkdir on them would
  // fail and trip the check.
  static const bool made = ::mkdir(dir.c_str(), 0755) == 0 && ::mkdir(root.c_str(), 0755) == 0 &&
                           ::mkdir((root + "/etc.defaults").c_str(), 0755) == 0;
  FUZZ_CHECK(made);
  const std::string_view text = oxn::fuzz::AsText(data, size);
  const std::string patch = dir + "/VERSION";
  oxn::fuzz::WriteFile(patch, text);
  // The input size lets CheckPatch tell an empty VERSION file apart.
  CheckPatch(dir, patch, size);
  oxn::fuzz::WriteFile(root + "/etc.defaults/VERSION", text);
  oxn::fuzz::WriteFile(root + "/etc.defaults/nimbinfo.conf", text);
  CheckSystem(root, root + "/etc.defaults/VERSION");
  return 0;
}
