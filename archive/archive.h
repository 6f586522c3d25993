// The archive tool's library: lays out an update directory as `updater` reads it (create),
// checks one as the updater and a release engineer would (verify), and describes one (info).
// Each command is a function that returns a result value; the command line (main.cpp) only
// prints it. Nothing here changes the appliance it runs on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace oxn::archive {

// The four size fields of VERSION, in KiB, as the updater compares them.
struct Sizes {
  std::int64_t extract = 0;         // "extractsize": the decompressed system archive
  std::int64_t package = 0;         // "packageextractsize": the "packages" tree
  std::int64_t indexdb = 0;         // "indexdbextractsize": the decompressed index database
  std::int64_t nimbhdpackimg = 0;   // "nimbhdpackimgextractsize": the decompressed hardware pack image
};

// ---- create ----

struct CreateOptions {
  std::string out;                                        // the update directory to make; must not exist
  std::string version_file;                               // VERSION whose identity fields are taken
  std::vector<std::pair<std::string, std::string>> set;   // key=value, applied after version_file
  std::string system_tree;                                // tree packed into "hda1.tgz"
  std::string system_file;                                // or an "hda1.tgz" taken as given
  std::string boot_dir;                                   // boot images and other top-level files
  std::string packages_dir;                               // becomes "packages"
  std::string indexdb;                                    // becomes "indexdb.txz"
  std::string hdpack;                                     // becomes "nimbhdpack_img.txz"
  std::string updater;                                    // becomes "updater"
  std::string texts_dir;                                  // becomes "texts"
  std::uint32_t threads = 0;                              // compression threads; 0: online CPUs
  // Called now and then during long work with a stage name and the bytes done so far.
  std::function<void(const char* stage, std::uint64_t bytes)> progress;
};

struct CreateResult {
  bool ok = false;
  std::string error;           // why create refused or failed (nothing was left behind)
  Sizes sizes;                 // the size fields written
  std::vector<std::string> listed;  // names in "checksum.nimb", in list order
};

[[nodiscard]] CreateResult Create(const CreateOptions& options);

// ---- verify ----

struct VerifyResult {
  std::vector<std::string> findings;  // one line each, stable wording
  [[nodiscard]] bool ok() const { return findings.empty(); }
};

[[nodiscard]] VerifyResult Verify(const std::string& dir);

// ---- info ----

struct BootFileInfo {
  std::string name;       // name in the archive
  std::string part_name;  // name on the boot partition
  bool required = false;
  bool present = false;
  std::int64_t size = 0;  // bytes, when present
  std::string action;     // "installed", "removed from the partition" or "installed on eMMC-boot models"
};

struct HookInfo {
  std::string kind;     // "pre" or "post"
  int row = 0;          // 1-based row of its table
  std::string action;   // the hook's name
  std::string type;     // "hard" or "soft"
  std::uint32_t build_threshold = 0;  // 0: runs on every installed build
  std::string runs_on;  // "every installed build" or "installed builds up to N"
};

struct InfoResult {
  bool ok = false;
  std::string error;                              // set when VERSION cannot be read at all
  std::map<std::string, std::string> version;     // every key of VERSION
  std::string model;                              // "unique"
  std::string product_version;
  int major = 0, minor = 0, build = 0, oxn_version = 0;
  Sizes sizes;
  std::vector<BootFileInfo> boot_files;
  std::vector<std::pair<std::string, std::int64_t>> companions;  // name, bytes (trees: sum of files)
  std::vector<HookInfo> hooks;
};

[[nodiscard]] InfoResult Info(const std::string& dir);
[[nodiscard]] std::string InfoText(const InfoResult& info);
[[nodiscard]] std::string InfoJson(const InfoResult& info);

}  // namespace oxn::archive
