// oxn::archive::Verify: the checks the updater makes on an archive before it changes anything,
// through its own code (version reader, list entry check, boot table), and those only a
// release engineer can act on (files without a line, sizes far above the content).
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "archive/internal.h"
#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "updater/bootmedia/bootmedia.h"
#include "updater/version.h"

namespace oxn::archive {

namespace {

// A size field far above its need: more than twice the need and 10 MiB over it.
constexpr std::int64_t kFarSlackKiB = 10240;

// Checks an update directory and collects one readable finding per fault instead of stopping at
// the first. Verify runs its steps in order: a directory check, VERSION through the updater's own
// reader, the file walk, required boot files, size fields against computed needs, and the checksum
// list against the walked files. The size fields are checked only when the reader accepted
// VERSION. VerifyVersion reports a reader failure and names the offending key when it can.
// VerifySizes compares each size field with what ComputeNeeds finds. VerifyList checks each list
// line on its own, then runs the whole list through the updater's checker, then checks coverage
// and boot selection.
void VerifyVersion(const std::string& dir, std::vector<std::string>* findings, PATCH_VERSION_INFO* record, bool* read) {
  const std::string path = dir + "/" + kVersion;
  int code = 0;
  *read = UPDTPatchVersionGet(dir.c_str(), record, &code) == 0;
  if (*read) return;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    findings->push_back("VERSION: missing, empty or not a regular file");
    return;
  }
  bool named = false;
  for (const auto& key : kPatchVersionKeys) {
    // With a null buffer, the return is used as a length. 0 means a required key is missing, and a
    // return above bufferSize is reported against bufferSize - 1; with bufferSize 32, for example,
    // the text reads "longer than 31 characters".
    const int r = NLIBCFileGetKeyValue(path.c_str(), key.key, nullptr, 0, 0);
    if (r == 0 && key.required) {
      findings->push_back(std::string("VERSION: ") + key.key + " missing");
      named = true;
    } else if (r > key.bufferSize) {
      findings->push_back(std::string("VERSION: ") + key.key + " longer than " + std::to_string(key.bufferSize - 1) +
                          " characters");
      named = true;
    }
  }
  // When no key accounts for the rejection, one finding carries the reader code.
  if (!named) {
    findings->push_back("VERSION: not accepted by the updater (reader code " + std::to_string(code) +
                        "): buildnumber 0 or version below 1.0");
  }
}

void VerifySizes(const std::string& dir, const PATCH_VERSION_INFO& record, std::vector<std::string>* findings) {
  // 0 threads means one per online CPU. Parts whose need could not be computed become content
  // findings.
  const Needs needs = ComputeNeeds(dir, 0);
  for (const auto& e : needs.errors) findings->push_back("content: " + e);
  const struct {
    const char* key;
    std::int64_t field, need;
    const char* what;
  } rows[] = {
      {"extractsize", record.extractsize, needs.sizes.extract, "the decompressed hda1.tgz"},
      {"packageextractsize", record.packageextractsize, needs.sizes.package, "packages"},
      {"indexdbextractsize", record.indexdbextractsize, needs.sizes.indexdb, "the decompressed indexdb.txz"},
      {"nimbhdpackimgextractsize", record.nimbhdpackimgextractsize, needs.sizes.nimbhdpackimg,
       "the decompressed nimbhdpack_img.txz"},
  };
  for (const auto& r : rows) {
    // The updater compares these sizes as unsigned numbers.
    const auto field = static_cast<std::uint64_t>(r.field);
    const auto need = static_cast<std::uint64_t>(r.need);
    if (field < need) {
      findings->push_back(std::string("VERSION: ") + r.key + " is " + std::to_string(r.field) + " KiB, below the " +
                          std::to_string(r.need) + " KiB that " + r.what + " needs");
    } else if (field > 2 * need && field - need > static_cast<std::uint64_t>(kFarSlackKiB)) {
      findings->push_back(std::string("VERSION: ") + r.key + " is " + std::to_string(r.field) + " KiB, far above the " +
                          std::to_string(r.need) + " KiB that " + r.what + " needs");
    }
  }
}

std::string Describe(int code) {
  switch (code) {
    case NLIBC_ERR_STAT:
      return "file missing";
    case NLIBC_ERR_OPEN:
      return "file cannot be read";
    case NIMB_CKSUM_ERR_KEY:
      return "sample key below the file size";
    default: {
      char hex[16];
      // A code with no description is shown as hex; 0x12, for example, gives "check failed
      // (0x0012)".
      std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(code));
      return std::string("check failed (") + hex + ")";
    }
  }
}

void VerifyList(const std::string& dir, const std::vector<std::string>& files, std::vector<std::string>* findings) {
  const std::string path = dir + "/" + kList;
  // getline splits only on '\n', so a trailing '\r' stays part of the line and is checked with it.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    findings->push_back("checksum.nimb: missing");
    return;
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  std::set<std::string> listed;
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string where = "checksum.nimb line " + std::to_string(i + 1);
    if (line.empty()) {
      findings->push_back(where + ": empty line");
      continue;
    }
    // Overlong lines are reported and not checked further, and they are not counted as listed.
    if (line.size() > kListLineMax) {
      findings->push_back(where + ": longer than 511 characters");
      continue;
    }
    if (line[0] == '#') {
      // A trailer ends the list for the checker; its totals are checked below by the checker run.
      continue;
    }
    const std::string name(oxn::cksum::EntryChecker::EntryName(line));
    // Each entry on its own, so that every faulty line is reported.
    InProcessReference ref;
    oxn::cksum::EntryChecker checker(dir.c_str(), ref);
    const int rc = checker.CheckEntry(line);
    // A failing line still counts as listed, so its file is not also reported as having no line.
    listed.insert(name);
    entries.push_back(line);
    if (rc == 0) continue;
    // Which part differs: the file against its CRC and size, the name, or the sample fields.
    std::string_view rest = line;
    // Up to five whitespace-separated fields; fields[0] and fields[1] are compared below as the
    // CRC and the size.
    std::string fields[5];
    for (auto& f : fields) {
      const std::size_t b = rest.find_first_not_of(" \t");
      if (b == std::string_view::npos) break;
      rest.remove_prefix(b);
      const std::size_t e = std::min(rest.find_first_of(" \t"), rest.size());
      f = std::string(rest.substr(0, e));
      rest.remove_prefix(e);
    }
    struct stat st;
    const std::string file = dir + "/" + name;
    InProcessReference fresh;
    std::string what;
    // The first matching cause wins. A name containing ".." whose file is also missing, for
    // example, is reported as leading out of the directory.
    if (fields[4].empty()) {
      what = "malformed (five fields expected)";
    } else if (name.find("..") != std::string::npos || name[0] == '/') {
      what = "the name leads out of the directory";
    } else if (rc == NLIBC_ERR_STAT) {
      what = "file missing";
    } else if (::lstat(file.c_str(), &st) == 0 && fresh.Prepare(file.c_str(), st) == 0 &&
               (fresh.crc() != fields[0] || fresh.size() != fields[1])) {
      what = "the file differs from its CRC and size";
    } else if (rc == NIMB_CKSUM_ERR_MISMATCH || rc == NIMB_CKSUM_ERR_KEY) {
      what = "the sample fields do not match the file";
    } else {
      what = Describe(rc);
    }
    findings->push_back(where + " (" + name + "): " + what);
  }
  // The updater's checker over the whole list (trailer included) must agree.
  InProcessReference whole_ref;
  oxn::cksum::EntryChecker whole(dir.c_str(), whole_ref);
  // Stops at the first empty or failing line, so the trailer's totals are compared only when every
  // entry before it passes.
  for (const auto& line : lines) {
    if (!line.empty() && line[0] == '#') {
      if (!whole.TrailerMatches(line)) findings->push_back("checksum.nimb: the trailer's totals do not match");
      break;
    }
    if (line.empty() || whole.CheckEntry(line) != 0) break;
  }
  if (entries.empty()) findings->push_back("checksum.nimb: no entries");
  // The walk leaves out the top-level checksum.nimb, so the list is never required to list itself.
  for (const auto& f : files) {
    if (listed.count(f) == 0) findings->push_back("checksum.nimb: no line for " + f);
  }
  // Boot selection is checked only over lines that passed the length and trailer filters.
  for (const auto& f : BootSelectionFindings(entries, files)) findings->push_back(f);
}

}  // namespace

VerifyResult Verify(const std::string& dir) {
  VerifyResult result;
  auto& findings = result.findings;
  struct stat st;
  // Without a directory nothing else can be checked, so this is the only finding.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    findings.push_back(dir + ": not a directory");
    return result;
  }
  PATCH_VERSION_INFO record{};
  bool read = false;
  // A rejected VERSION does not stop the content and list checks.
  VerifyVersion(dir, &findings, &record, &read);

  std::vector<std::string> files, odd;
  std::string error;
  // A failed walk ends verification, because the later steps depend on the file list.
  if (!WalkFiles(dir, &files, &odd, &error)) {
    findings.push_back("content: " + error);
    return result;
  }
  for (const auto& o : odd) findings.push_back("content: " + o + " is neither a file, a directory nor a link");

  for (const BOOT_PATCH_INFO& row : UPDTBootPatchTable()) {
    // binary_search is valid because the walk returns names in byte order, which matches
    // std::string ordering.
    if (row.required != 0 && !std::binary_search(files.begin(), files.end(), std::string(row.szPatchName))) {
      findings.push_back(std::string("boot file ") + row.szPatchName + " missing: every update must carry it");
    }
  }
  // Only a record the reader accepted holds meaningful size fields.
  if (read) VerifySizes(dir, record, &findings);
  VerifyList(dir, files, &findings);
  return result;
}

}  // namespace oxn::archive
