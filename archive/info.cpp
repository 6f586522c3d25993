// oxn::archive::Info: what an update directory holds, read with the updater's own tables
// (version keys, boot image table, hook tables), as text or JSON.
#include <json-c/json.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include "archive/internal.h"
#include "updater/bootmedia/bootmedia.h"
#include "updater/hooks/hooks.h"
#include "updater/version.h"
#include "vault/vault.h"

namespace oxn::archive {

// Builds a description of an update directory and renders it as text or JSON. Info fills one
// InfoResult from the VERSION key-value pairs, the updater's parsed version record, each
// boot-table row with whether its file is present and what happens to it, the companion files that
// exist, and the pre and post hook tables. InfoText and InfoJson only read that result. HookName,
// HookRowInfo and AddHooks turn hook-table rows into HookInfo, and HookRowJson supplies the JSON
// fields a hook row shares with explain. When the updater rejects VERSION the error is recorded
// but every other field is still filled, so callers can print a full description alongside the
// error.
std::string HookName(int (*action)()) {
  const struct {
    int (*fn)();
    const char* name;
  } names[] = {
      {PreHookVmClusterAnalyze, "PreHookVmClusterAnalyze"}, {PreHookHaUpdatePre, "PreHookHaUpdatePre"},
      {PreHookHaPatchCheck, "PreHookHaPatchCheck"},         {PreHookHaCopyRemoteInfo, "PreHookHaCopyRemoteInfo"},
      {UpdateNimbPKIVaultKey, "UpdateNimbPKIVaultKey"},     {PreHookSyncKpti, "PreHookSyncKpti"},
      {PostHookVmClusterRollback, "PostHookVmClusterRollback"},
  };
  // Linear search by function pointer. A pointer that is not in the list yields "(unnamed hook)"
  // instead of failing.
  for (const auto& n : names) {
    if (n.fn == action) return n.name;
  }
  return "(unnamed hook)";
}

namespace {

void AddHooks(const HOOK_ENTRY* table, const char* kind, std::vector<HookInfo>* out) {
  // The table must end with a row whose action is null. Rows are numbered from 1, and numbering
  // restarts for each table, so pre row 1 and post row 1 can both appear.
  for (int i = 0; table[i].action != nullptr; ++i) out->push_back(HookRowInfo(table[i], kind, i + 1));
}

// Bytes of a file, or of every file below a directory.
std::int64_t Bytes(const std::string& path) {
  struct stat st;
  // lstat does not follow a link, so a link counts with its own size. A path that does not exist
  // gives -1, which callers read as absent.
  if (::lstat(path.c_str(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) return st.st_size;
  std::vector<std::string> files;
  std::string error;
  // Directories themselves add nothing; only the files the walk lists are summed. A file that
  // disappears between the walk and its lstat is skipped, not treated as an error.
  if (!WalkFiles(path, &files, nullptr, &error)) return -1;
  std::int64_t total = 0;
  for (const auto& f : files) {
    if (::lstat((path + "/" + f).c_str(), &st) == 0) total += st.st_size;
  }
  return total;
}

struct JsonPut {
  // Deleter for the root object. Children added with json_object_object_add or
  // json_object_array_add are owned by their parent, so this one put frees the whole tree.
  void operator()(json_object* o) const { json_object_put(o); }
};

}  // namespace

InfoResult Info(const std::string& dir) {
  InfoResult info;
  const auto kv = ReadKeyValues(dir + "/" + kVersion);
  // An unreadable VERSION ends the collection before anything else is filled and before ok is
  // assigned.
  if (!kv) {
    info.error = dir + "/VERSION cannot be read";
    return info;
  }
  for (const auto& [k, v] : *kv) info.version.emplace(k, v);
  PATCH_VERSION_INFO record{};
  int code = 0;
  // A rejected VERSION is recorded, but collection goes on. The record was value-initialised, so
  // any field the reader did not set reads as zero.
  if (UPDTPatchVersionGet(dir.c_str(), &record, &code) != 0) {
    info.error = "VERSION is not accepted by the updater (reader code " + std::to_string(code) + ")";
  }
  // Both strings are empty when their key is absent from VERSION.
  info.model = info.version.count("unique") != 0 ? info.version.at("unique") : "";
  info.product_version = info.version.count("productversion") != 0 ? info.version.at("productversion") : "";
  info.major = record.majorversion;
  info.minor = record.minorversion;
  info.build = record.buildnumber;
  info.oxn_version = record.oxnVersion;
  // KiB values taken from the record, as InfoText labels them.
  info.sizes = {record.extractsize, record.packageextractsize, record.indexdbextractsize,
                record.nimbhdpackimgextractsize};

  for (const BOOT_PATCH_INFO& row : UPDTBootPatchTable()) {
    // The boot-table row whose partition name is the checksum list is not described as a boot
    // file.
    if (std::string_view(row.szPartName) == kList) continue;
    BootFileInfo b;
    b.name = row.szPatchName;
    b.part_name = row.szPartName;
    b.required = row.required != 0;
    const std::int64_t bytes = Bytes(dir + "/" + row.szPatchName);
    // A missing file is shown with size 0 and flagged present=false; Bytes returns -1 only when
    // the path cannot be stat'ed or walked.
    b.present = bytes >= 0;
    b.size = b.present ? bytes : 0;
    // The true form is tested first, so a row matching both forms is described as removed. The
    // false form covers the model-dependent case.
    if (UPDTBootRowIsRemoval(row, true)) {
      b.action = "removed from the boot partition";
    } else if (UPDTBootRowIsRemoval(row, false)) {
      b.action = "installed on eMMC-boot models, else removed from the boot partition";
    } else {
      b.action = "installed on the boot partition";
    }
    info.boot_files.push_back(std::move(b));
  }
  // Only companions that exist are listed, in this fixed order, each with its file size or
  // directory total.
  for (const char* name : {kPackages, kIndexdb, kHdpack, "sas_fw_upgrade_tool", kTexts}) {
    const std::int64_t bytes = Bytes(dir + "/" + name);
    if (bytes >= 0) info.companions.emplace_back(name, bytes);
  }
  // Pre-hook rows come before post-hook rows in the result and in both renderings.
  AddHooks(g_preHookTable, "pre", &info.hooks);
  AddHooks(g_postHookTable, "post", &info.hooks);
  // ok is true exactly when no error was recorded above.
  info.ok = info.error.empty();
  return info;
}

std::string InfoText(const InfoResult& info) {
  std::string out;
  // Each snprintf output is cut to 511 characters by this buffer.
  char line[512];
  // The error comes first, but the full description is still printed after it.
  if (!info.error.empty()) out += "error: " + info.error + "\n";
  std::snprintf(line, sizeof line, "version: %s (major %d, minor %d, build %d, OXN version number %d)\n",
                info.product_version.c_str(), info.major, info.minor, info.build, info.oxn_version);
  out += line;
  out += "model: " + info.model + "\n";
  std::snprintf(line, sizeof line,
                "sizes (KiB): extractsize %lld, packageextractsize %lld, indexdbextractsize %lld, "
                "nimbhdpackimgextractsize %lld\n",
                static_cast<long long>(info.sizes.extract), static_cast<long long>(info.sizes.package),
                static_cast<long long>(info.sizes.indexdb), static_cast<long long>(info.sizes.nimbhdpackimg));
  out += line;
  out += "boot files:\n";
  for (const auto& b : info.boot_files) {
    if (b.present) {
      std::snprintf(line, sizeof line, "  %s: %lld bytes, %s%s\n", b.name.c_str(), static_cast<long long>(b.size),
                    b.action.c_str(), b.name != b.part_name ? (" as " + b.part_name).c_str() : "");
    } else {
      // An absent required file is marked so it stands out from optional absences.
      std::snprintf(line, sizeof line, "  %s: absent%s\n", b.name.c_str(), b.required ? " (REQUIRED)" : "");
    }
    out += line;
  }
  out += "companions:\n";
  if (info.companions.empty()) out += "  none\n";
  for (const auto& [name, bytes] : info.companions) {
    std::snprintf(line, sizeof line, "  %s: %lld bytes\n", name.c_str(), static_cast<long long>(bytes));
    out += line;
  }
  out += "hooks:\n";
  for (const auto& h : info.hooks) {
    // For example: "  pre 1 PreHookHaUpdatePre (hard): every installed build".
    std::snprintf(line, sizeof line, "  %s %d %s (%s): %s\n", h.kind.c_str(), h.row, h.action.c_str(), h.type.c_str(),
                  h.runs_on.c_str());
    out += line;
  }
  return out;
}

std::string InfoJson(const InfoResult& info) {
  const std::unique_ptr<json_object, JsonPut> root(json_object_new_object());
  json_object* o = root.get();
  json_object_object_add(o, "ok", json_object_new_boolean(info.ok));
  // The "error" key appears only when an error exists; "ok" is always present.
  if (!info.error.empty()) json_object_object_add(o, "error", json_object_new_string(info.error.c_str()));
  json_object* version = json_object_new_object();
  for (const auto& [k, v] : info.version) json_object_object_add(version, k.c_str(), json_object_new_string(v.c_str()));
  json_object_object_add(o, "version", version);
  json_object_object_add(o, "model", json_object_new_string(info.model.c_str()));
  json_object_object_add(o, "productversion", json_object_new_string(info.product_version.c_str()));
  json_object_object_add(o, "majorversion", json_object_new_int(info.major));
  json_object_object_add(o, "minorversion", json_object_new_int(info.minor));
  json_object_object_add(o, "buildnumber", json_object_new_int(info.build));
  json_object_object_add(o, "oxn_version", json_object_new_int(info.oxn_version));
  json_object* sizes = json_object_new_object();
  json_object_object_add(sizes, "extractsize", json_object_new_int64(info.sizes.extract));
  json_object_object_add(sizes, "packageextractsize", json_object_new_int64(info.sizes.package));
  json_object_object_add(sizes, "indexdbextractsize", json_object_new_int64(info.sizes.indexdb));
  json_object_object_add(sizes, "nimbhdpackimgextractsize", json_object_new_int64(info.sizes.nimbhdpackimg));
  // Nested under "sizes_kib" so the unit is part of the key.
  json_object_object_add(o, "sizes_kib", sizes);
  json_object* boot = json_object_new_array();
  for (const auto& b : info.boot_files) {
    json_object* e = json_object_new_object();
    json_object_object_add(e, "name", json_object_new_string(b.name.c_str()));
    json_object_object_add(e, "partition_name", json_object_new_string(b.part_name.c_str()));
    json_object_object_add(e, "required", json_object_new_boolean(b.required));
    json_object_object_add(e, "present", json_object_new_boolean(b.present));
    json_object_object_add(e, "size", json_object_new_int64(b.size));
    json_object_object_add(e, "action", json_object_new_string(b.action.c_str()));
    json_object_array_add(boot, e);
  }
  json_object_object_add(o, "boot_files", boot);
  json_object* comp = json_object_new_array();
  for (const auto& [name, bytes] : info.companions) {
    json_object* e = json_object_new_object();
    json_object_object_add(e, "name", json_object_new_string(name.c_str()));
    json_object_object_add(e, "size", json_object_new_int64(bytes));
    json_object_array_add(comp, e);
  }
  json_object_object_add(o, "companions", comp);
  json_object* hooks = json_object_new_array();
  for (const auto& h : info.hooks) {
    // The shared hook fields come from HookRowJson; info adds only runs_on.
    json_object* e = HookRowJson(h.kind, h.row, h.action, h.type, h.build_threshold);
    json_object_object_add(e, "runs_on", json_object_new_string(h.runs_on.c_str()));
    json_object_array_add(hooks, e);
  }
  json_object_object_add(o, "hooks", hooks);
  // The string belongs to root, so it is copied into std::string before root is released on
  // return. Output is pretty-printed with "/" left unescaped, followed by a newline.
  return std::string(json_object_to_json_string_ext(o, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE)) + "\n";
}

HookInfo HookRowInfo(const HOOK_ENTRY& entry, const char* kind, int row) {
  HookInfo h;
  h.kind = kind;
  h.row = row;
  h.action = HookName(entry.action);
  // Post-hook failures are always soft (their type is not consulted).
  h.type = std::string(kind) == "post" || entry.type == HOOK_TYPE_SOFT ? "soft" : "hard";
  h.build_threshold = entry.buildNumber;
  // For example, buildNumber 0 gives "every installed build", and 42000 gives "installed builds up
  // to 42000".
  h.runs_on = entry.buildNumber == 0 ? "every installed build"
                                     : "installed builds up to " + std::to_string(entry.buildNumber);
  return h;
}

json_object* HookRowJson(const std::string& kind, int row, const std::string& action, const std::string& type,
                         std::uint32_t build_threshold) {
  json_object* e = json_object_new_object();
  json_object_object_add(e, "kind", json_object_new_string(kind.c_str()));
  json_object_object_add(e, "row", json_object_new_int(row));
  json_object_object_add(e, "action", json_object_new_string(action.c_str()));
  json_object_object_add(e, "type", json_object_new_string(type.c_str()));
  // Written as int64 so every uint32 threshold keeps its value; json_object_new_int holds only
  // 32-bit signed values.
  json_object_object_add(e, "build_threshold", json_object_new_int64(build_threshold));
  return e;
}

}  // namespace oxn::archive
