// Loading a sandbox Scenario from a JSON file (same field names as the Scenario structures;
// unknown keys and wrong types are errors, so that a typo cannot silently drop a setting).
#include <json-c/json.h>

#include <cmath>
#include <functional>
#include <limits>

#include "sim/sandbox.h"

namespace sim {
namespace {

using JsonPtr = std::unique_ptr<json_object, decltype(&json_object_put)>;

// Validation helpers over json-c values. Each helper returns true on success, or false after
// recording one message through Fail, so callers just pass false outward. Because Fail keeps only
// the first message, the innermost failing path is the one reported.
class Reader {
 public:
  // error must be non-null and must outlive the Reader. LoadScenario hands in a local string when
  // its caller passes null.
  explicit Reader(std::string* error) : error_(error) {}

  // Writes only into an empty error, so "a.json:volumes[0].size_bytes: expected a positive
  // integer" survives while the outer levels return false. Always returns false, so callers can
  // write return Fail(...).
  bool Fail(const std::string& where, const std::string& what) {
    if (error_->empty()) *error_ = where + ": " + what;
    return false;
  }

  bool String(json_object* v, const std::string& where, std::string* out) {
    if (!json_object_is_type(v, json_type_string)) return Fail(where, "expected a string");
    // Copies with the explicit length, so a string holding NUL bytes is kept whole.
    out->assign(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
    return true;
  }
  bool Bool(json_object* v, const std::string& where, bool* out) {
    if (!json_object_is_type(v, json_type_boolean)) return Fail(where, "expected true or false");
    *out = json_object_get_boolean(v) != 0;
    return true;
  }
  bool Int(json_object* v, const std::string& where, int* out) {
    if (!json_object_is_type(v, json_type_int)) return Fail(where, "expected an integer");
    // The value is read as 64 bits and range-checked before narrowing, so 3000000000 fails with
    // "integer out of range" instead of wrapping.
    const int64_t value = json_object_get_int64(v);
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
      return Fail(where, "integer out of range");
    }
    *out = static_cast<int>(value);
    return true;
  }
  bool Size(json_object* v, const std::string& where, std::uint64_t* out) {
    // Zero, negatives and non-integers such as 1.5 are rejected. The largest accepted value is the
    // int64 maximum, because the value is read as int64.
    if (!json_object_is_type(v, json_type_int) || json_object_get_int64(v) <= 0) {
      return Fail(where, "expected a positive integer");
    }
    *out = static_cast<std::uint64_t>(json_object_get_int64(v));
    return true;
  }
  bool Double(json_object* v, const std::string& where, double* out) {
    // JSON integers are accepted too, so "sleep_scale": 2 reads as 2.0.
    if (!json_object_is_type(v, json_type_double) && !json_object_is_type(v, json_type_int)) {
      return Fail(where, "expected a number");
    }
    *out = json_object_get_double(v);
    // *out is written before the finiteness check, but a false result fails the whole load anyway.
    return std::isfinite(*out) || Fail(where, "expected a finite number");
  }
  // Entries are added to the map as it stands: keys already present are overwritten and other keys
  // are kept. A failing value is reported at where.key.
  bool StringMap(json_object* v, const std::string& where, std::map<std::string, std::string>* out) {
    if (!json_object_is_type(v, json_type_object)) return Fail(where, "expected an object");
    json_object_object_foreach(v, key, value) {
      if (!String(value, where + "." + key, &(*out)[key])) return false;
    }
    return true;
  }
  // Calls field(key, value) for every member; unknown members are errors.
  bool Object(json_object* v, const std::string& where,
              const std::function<std::optional<bool>(const std::string&, json_object*)>& field) {
    // The callback has three outcomes: nullopt means the key is not known and is reported here
    // with the member's path; false means the callback already recorded its error; true continues.
    // The loop stops at the first failure.
    if (!json_object_is_type(v, json_type_object)) return Fail(where, "expected an object");
    json_object_object_foreach(v, key, value) {
      const std::optional<bool> ok = field(key, value);
      if (!ok.has_value()) return Fail(where + "." + key, "unknown field");
      if (!*ok) return false;
    }
    return true;
  }
  // Each element is passed with the path "where[i]", and the loop stops at the first false. An
  // empty array succeeds without calling item.
  bool Array(json_object* v, const std::string& where, const std::function<bool(json_object*, const std::string&)>& item) {
    if (!json_object_is_type(v, json_type_array)) return Fail(where, "expected an array");
    for (size_t i = 0; i < json_object_array_length(v); ++i) {
      if (!item(json_object_array_get_idx(v, i), where + "[" + std::to_string(i) + "]")) return false;
    }
    return true;
  }

  bool Answer(json_object* v, const std::string& where, StubAnswer* out) {
    // Members that are absent keep the values *out already holds.
    return Object(v, where, [&](const std::string& key, json_object* value) -> std::optional<bool> {
      if (key == "exit_status") return Int(value, where + ".exit_status", &out->exit_status);
      if (key == "out") return String(value, where + ".out", &out->out);
      if (key == "err") return String(value, where + ".err", &out->err);
      return std::nullopt;
    });
  }

 private:
  std::string* error_;
};

}  // namespace

// Returns a Scenario only when every member of the root object was read; otherwise it returns
// nullopt and *error holds "path: message". Fields absent from the file keep Scenario's defaults.
std::optional<Scenario> LoadScenario(const std::string& json_path, std::string* error) {
  std::string scratch;
  // A null error is allowed; messages then go to a local string, since Reader::Fail writes through
  // the pointer unconditionally.
  if (error == nullptr) error = &scratch;
  // Needed because Fail writes only into an empty string; a leftover message would hide the new
  // one.
  error->clear();
  // JsonPtr drops the parsed tree's reference on every return path.
  JsonPtr root(json_object_from_file(json_path.c_str()), &json_object_put);
  // Covers both a file that cannot be read and text that is not valid JSON; the reason comes from
  // json_util_get_last_err.
  if (!root) {
    *error = json_path + ": " + json_util_get_last_err();
    return std::nullopt;
  }
  Reader r(error);
  Scenario sc;
  const bool ok = r.Object(root.get(), json_path, [&](const std::string& key, json_object* v) -> std::optional<bool> {
    // Paths use ":" after the file name, then "." and "[i]" below it, for example
    // "a.json:stubs[1].nth.2".
    const std::string at = json_path + ":" + key;
    if (key == "initrd") return r.Bool(v, at, &sc.initrd);
    if (key == "files") return r.StringMap(v, at, &sc.files);
    if (key == "kernel") return r.StringMap(v, at, &sc.kernel);
    if (key == "install_updater") return r.Bool(v, at, &sc.install_updater);
    if (key == "update_dir") return r.String(v, at, &sc.update_dir);
    if (key == "sleep_scale") return r.Double(v, at, &sc.sleep_scale);
    if (key == "run_timeout_s") return r.Int(v, at, &sc.run_timeout_s);
    if (key == "volumes") {
      // A "volumes" member replaces whatever list sc started with. Disks, partitions and stubs are
      // instead appended to their lists as they stand.
      sc.volumes.clear();
      return r.Array(v, at, [&](json_object* item, const std::string& where) {
        // The element is appended before its members are read, so members not given keep Volume's
        // defaults.
        Volume& vol = sc.volumes.emplace_back();
        return r.Object(item, where, [&](const std::string& k, json_object* x) -> std::optional<bool> {
          if (k == "mount_point") return r.String(x, where + "." + k, &vol.mount_point);
          if (k == "size_bytes") return r.Size(x, where + "." + k, &vol.size_bytes);
          if (k == "ext4") return r.Bool(x, where + "." + k, &vol.ext4);
          if (k == "read_only") return r.Bool(x, where + "." + k, &vol.read_only);
          return std::nullopt;
        });
      });
    }
    if (key == "disks") {
      return r.Array(v, at, [&](json_object* item, const std::string& where) {
        Disk& disk = sc.disks.emplace_back();
        return r.Object(item, where, [&](const std::string& k, json_object* x) -> std::optional<bool> {
          if (k == "dev_path") return r.String(x, where + "." + k, &disk.dev_path);
          if (k == "fs_type") return r.String(x, where + "." + k, &disk.fs_type);
          if (k == "size_bytes") return r.Size(x, where + "." + k, &disk.size_bytes);
          if (k == "files") return r.StringMap(x, where + "." + k, &disk.files);
          return std::nullopt;
        });
      });
    }
    if (key == "partitions") {
      return r.Array(v, at, [&](json_object* item, const std::string& where) {
        Partition& part = sc.partitions.emplace_back();
        return r.Object(item, where, [&](const std::string& k, json_object* x) -> std::optional<bool> {
          if (k == "disk") return r.String(x, where + "." + k, &part.disk);
          if (k == "number") return r.Int(x, where + "." + k, &part.number);
          if (k == "start") return r.Size(x, where + "." + k, &part.start);
          if (k == "sectors") return r.Size(x, where + "." + k, &part.sectors);
          if (k == "type") {
            // Read as an int and then checked, so 253 (0xfd, which JSON must write in decimal) is
            // stored as unsigned, while -1 is rejected.
            int type = 0;
            if (!r.Int(x, where + "." + k, &type)) return false;
            if (type < 0) return r.Fail(where + "." + k, "expected a partition type from 0");
            part.type = static_cast<unsigned>(type);
            return true;
          }
          if (k == "type_name") return r.String(x, where + "." + k, &part.type_name);
          // Engages the optional and fills it; SfdiskLine then prints this text verbatim instead
          // of building one.
          if (k == "line") return r.String(x, where + "." + k, &part.line.emplace());
          return std::nullopt;
        });
      });
    }
    if (key == "stubs") {
      return r.Array(v, at, [&](json_object* item, const std::string& where) {
        Stub& stub = sc.stubs.emplace_back();
        return r.Object(item, where, [&](const std::string& k, json_object* x) -> std::optional<bool> {
          if (k == "path") return r.String(x, where + ".path", &stub.path);
          if (k == "shell") return r.String(x, where + ".shell", &stub.shell);
          if (k == "answer") return r.Answer(x, where + ".answer", &stub.answer);
          if (k == "nth") {
            // The keys are call numbers in decimal, so {"2": {...}} sets the answer for the
            // program's second call.
            return r.Object(x, where + ".nth", [&](const std::string& n, json_object* a) -> std::optional<bool> {
              char* end = nullptr;
              const long index = std::strtol(n.c_str(), &end, 10);
              // The end-pointer check rejects text with trailing characters such as "2x", and the
              // range check rejects "0".
              if (n.empty() || *end != '\0' || index < 1 || index > std::numeric_limits<int>::max()) {
                return r.Fail(where + ".nth." + n, "expected a call number from 1");
              }
              return r.Answer(a, where + ".nth." + n, &stub.nth[static_cast<int>(index)]);
            });
          }
          return std::nullopt;
        });
      });
    }
    // Any other top-level key is reported by Object as "unknown field".
    return std::nullopt;
  });
  if (!ok) return std::nullopt;
  return sc;
}

}  // namespace sim
