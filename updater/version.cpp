// Version records: readers of the installed system's and the incoming archive's VERSION.
#include "updater/version.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"

namespace {

// Base-10 conversion that stops at the first non-digit; int fields keep the low 32 bits.
int ToInt(const char* text) { return static_cast<int>(std::strtoll(text, nullptr, 10)); }
int64_t ToInt64(const char* text) { return std::strtoll(text, nullptr, 10); }

// Combines the two parts into one comparable number: major 7, minor 2 gives 702; a minor of 123
// keeps only its last two digits, so 7 and 123 give 723.
int OxnVersion(int major, int minor) { return major * 100 + minor % 100; }

// A build number that did not parse (strtoll gives 0) is refused, as is any version below 100, for
// example major 0 with minor 99 (99).
bool Valid(int buildnumber, int oxnVersion) { return buildnumber != 0 && oxnVersion > 99; }

template <size_t N>
int ReadKey(const std::string& path, const char* key, char (&buf)[N]) {
  return NLIBCFileGetKeyValue(path.c_str(), key, buf, static_cast<int>(N), 0);
}

template <size_t N>
void CopyText(char (&dst)[N], const char* src) {
  // Copies at most N-1 bytes and always terminates, so a longer source is cut: with N of 9, a
  // 12-character text keeps its first 8.
  const size_t n = strnlen(src, N - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// "<root>/<name>", refused when it does not fit the 128-byte (or given) path buffer.
bool FormPath(std::string& out, const char* root, const char* name, size_t limit) {
  // A root of "/" yields "//etc.defaults/...", which still names the same file; the length must
  // stay strictly below limit to leave room for the terminator.
  out = std::string(root) + "/" + name;
  if (out.size() < limit) return true;
  OXN_LOG("path too long: %s/%s", root, name);
  return false;
}

}  // namespace

int UPDTSysVersionGet(const char* root, SYSTEM_VERSION_INFO* record, int* code) {
  if (root == nullptr || record == nullptr || code == nullptr) {
    OXN_LOG("bad parameters");
    return -1;
  }
  std::string info;
  std::string version;
  // Both paths are formed before any read, and either one being too long is reported as a version
  // error.
  if (!FormPath(info, root, "etc.defaults/nimbinfo.conf", 128) ||
      !FormPath(version, root, "etc.defaults/VERSION", 128)) {
    *code = UPDT_ERR_SYS_VERSION;
    return -1;
  }

  // Each buffer is one byte longer than the longest value it accepts.
  char unique[129] = "";
  char osName[9] = "";
  char major[5] = "";
  char minor[5] = "";
  char phase[17] = "";
  char product[33] = "";
  char build[9] = "";
  // A missing unique value has its own code (8), apart from the version code (6).
  if (ReadKey(info, "unique", unique) < 1) {
    OXN_LOG("fail to read company in %s", info.c_str());
    *code = UPDT_ERR_SYS_UNIQUE;
    return -1;
  }
  // os_name is optional; without it the record says "OXN".
  if (ReadKey(info, "os_name", osName) < 1) CopyText(osName, "OXN");
  if (ReadKey(version, "majorversion", major) < 1) {
    OXN_LOG("fail to read major version in %s", version.c_str());
    *code = UPDT_ERR_SYS_VERSION;
    return -1;
  }
  if (ReadKey(version, "minorversion", minor) < 1) {
    OXN_LOG("fail to read minor version in %s", version.c_str());
    *code = UPDT_ERR_SYS_VERSION;
    return -1;
  }
  if (ReadKey(version, "buildphase", phase) < 1) {
    OXN_LOG("fail to read buildphase in %s", version.c_str());
    *code = UPDT_ERR_SYS_VERSION;
    return -1;
  }
  // productversion is optional: only a negative result is logged, and the value becomes empty.
  if (ReadKey(version, "productversion", product) < 0) {
    OXN_LOG("fail to read porduct version in %s", version.c_str());
    product[0] = '\0';
  }
  if (ReadKey(version, "buildnumber", build) < 1) {
    OXN_LOG("fail to read buildnumber in %s", version.c_str());
    *code = UPDT_ERR_SYS_VERSION;
    return -1;
  }

  // Nothing is written to the record until every required key has been read, but it is filled
  // before the validity check, so a -1 from that check still leaves it written.
  record->majorversion = ToInt(major);
  record->minorversion = ToInt(minor);
  record->oxnVersion = OxnVersion(record->majorversion, record->minorversion);
  record->buildnumber = ToInt(build);
  record->buildphase = ToInt(phase);
  CopyText(record->unique, unique);
  CopyText(record->os_name, osName);
  CopyText(record->productversion, product);

  if (Valid(record->buildnumber, record->oxnVersion)) return 0;
  OXN_LOG("bad buildnumber or version of system in [%s]: %s, %s, %s", root, build, major, minor);
  *code = UPDT_ERR_SYS_VERSION;
  return -1;
}

int UPDTPatchVersionGet(const char* directory, PATCH_VERSION_INFO* record, int* code) {
  if (directory == nullptr || record == nullptr || code == nullptr) {
    OXN_LOG("bad parameters");
    return -1;
  }
  std::string path;
  // The archive directory gets a 512-byte limit, not the 128 of the installed paths.
  if (!FormPath(path, directory, "VERSION", 512)) {
    *code = UPDT_ERR_PATCH_VERSION;
    return -1;
  }
  struct stat st {};
  // The mask keeps only the file type and the owner-read bit, so a directory, an empty file or a
  // regular file without owner read (mode 0200) is refused.
  if (stat(path.c_str(), &st) != 0 || st.st_size == 0 || (st.st_mode & (S_IFMT | S_IRUSR)) != (S_IFREG | S_IRUSR)) {
    OXN_LOG("the file [%s]", path.c_str());
    *code = UPDT_ERR_PATCH_VERSION;
    return -1;
  }

  char unique[129] = "";
  char product[33] = "";
  char major[5] = "";
  char minor[5] = "";
  char phase[17] = "";
  char build[9] = "";
  char sizes[4][128] = {};
  // Ties each local buffer to its size in kPatchVersionKeys, so changing one without the other
  // stops the build.
  static_assert(sizeof unique == PatchVersionKeySize("unique") && sizeof product == PatchVersionKeySize("productversion") &&
                sizeof major == PatchVersionKeySize("majorversion") && sizeof minor == PatchVersionKeySize("minorversion") &&
                sizeof phase == PatchVersionKeySize("buildphase") && sizeof build == PatchVersionKeySize("buildnumber") &&
                sizeof sizes[0] == PatchVersionKeySize("extractsize"));
  // As for the installed system, a missing unique value gets its own code (9).
  if (ReadKey(path, "unique", unique) < 1) {
    *code = UPDT_ERR_PATCH_UNIQUE;
    return -1;
  }
  const struct {
    const char* key;
    char* buf;
    int size;
    const char* message;
  } required[] = {
      {"majorversion", major, sizeof(major), "Fail to read new major version"},
      {"minorversion", minor, sizeof(minor), "Fail to read new minor version"},
      {"buildphase", phase, sizeof(phase), "Fail to read new build phase"},
  };
  // Stops at the first of the three keys that cannot be read, logging that key's message.
  for (const auto& item : required) {
    if (NLIBCFileGetKeyValue(path.c_str(), item.key, item.buf, item.size, 0) < 1) {
      OXN_LOG("%s", item.message);
      *code = UPDT_ERR_PATCH_VERSION;
      return -1;
    }
  }
  if (ReadKey(path, "productversion", product) < 0) {
    OXN_LOG("Fail to read new product version");
    product[0] = '\0';
  }
  if (ReadKey(path, "buildnumber", build) < 1) {
    OXN_LOG("Fail to read new build number");
    *code = UPDT_ERR_PATCH_VERSION;
    return -1;
  }
  // All four extract sizes are required; each is later parsed as a 64-bit count of KiB.
  static constexpr const char* kSizeKeys[4][2] = {
      {"extractsize", "Fail to get patch size"},
      {"packageextractsize", "Fail to get package size"},
      {"indexdbextractsize", "Fail to get indexdb size"},
      {"nimbhdpackimgextractsize", "Fail to get nimbhdpack size"},
  };
  for (int i = 0; i < 4; ++i) {
    if (ReadKey(path, kSizeKeys[i][0], sizes[i]) < 1) {
      OXN_LOG("%s", kSizeKeys[i][1]);
      *code = UPDT_ERR_PATCH_VERSION;
      return -1;
    }
  }

  CopyText(record->unique, unique);
  CopyText(record->productversion, product);
  record->majorversion = ToInt(major);
  record->minorversion = ToInt(minor);
  record->buildphase = ToInt(phase);
  record->buildnumber = ToInt(build);
  record->oxnVersion = OxnVersion(record->majorversion, record->minorversion);
  record->extractsize = ToInt64(sizes[0]);
  record->packageextractsize = ToInt64(sizes[1]);
  record->indexdbextractsize = ToInt64(sizes[2]);
  record->nimbhdpackimgextractsize = ToInt64(sizes[3]);

  // The same rule as for the installed record: a build number other than 0 and a version of at
  // least 100.
  if (Valid(record->buildnumber, record->oxnVersion)) return 0;
  OXN_LOG("bad buildnumber or version of patch in [%s]: %s, %s, %s", path.c_str(), build, major, minor);
  *code = UPDT_ERR_PATCH_VERSION;
  return -1;
}
