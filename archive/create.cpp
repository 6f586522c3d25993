// oxn::archive::Create: lays out an update directory as `updater` reads it, in a temporary
// directory beside the destination that is renamed into place at the end; any refusal or
// failure removes it again, so nothing half-written is left.
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive/internal.h"
#include "lib/core/posix/fd.h"
#include "lib/core/proc/proc.h"
#include "updater/bootmedia/bootmedia.h"
#include "updater/version.h"

namespace oxn::archive {

namespace {

// tar is run by absolute path.
constexpr char kTar[] = "/bin/tar";
constexpr std::uint32_t kPreset = 6;            // xz's default level
// 1 MiB buffers are used for both copying and encoding.
constexpr std::size_t kChunk = 1u << 20;

// This order matches the Sizes fields and the sizes array in Create. VERSION's size lines are
// written in this order, so a change must be made in both places.
const char* const kSizeKeys[] = {"extractsize", "packageextractsize", "indexdbextractsize",
                                 "nimbhdpackimgextractsize"};
// Names that create makes itself; a boot file may not take one of them.
const std::set<std::string, std::less<>> kReserved = {kVersion, kList,     kSystem,  kPackages,
                                                      kIndexdb, kHdpack,   kUpdater, kTexts};

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool IsSizeKey(std::string_view key) {
  return std::any_of(std::begin(kSizeKeys), std::end(kSizeKeys), [&](const char* k) { return key == k; });
}

// The temporary directory; removed with its content unless released.
class TempDir {
 public:
  // The temporary tree is removed on every early return from Create; errors from the removal are
  // ignored.
  ~TempDir() {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  // The template is ".NAME.XXXXXX" in out's parent, for example "upd/.new.XXXXXX" for "upd/new"
  // and "./.new.XXXXXX" for "new". This keeps the final rename on one filesystem.
  bool Make(const std::string& out, std::string* error) {
    const std::filesystem::path target(out);
    std::string tmpl = (target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path()) /
                       ("." + target.filename().string() + ".XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) {
      *error = Errno("cannot create a directory beside " + out);
      return false;
    }
    // path_ is set before chmod, so a chmod failure still leaves the directory to be removed.
    path_ = tmpl;
    // mkdtemp creates the directory with mode 0700, so it is widened to 0755 here.
    if (::chmod(path_.c_str(), 0755) != 0) {
      *error = Errno("cannot set the mode of " + path_);
      return false;
    }
    return true;
  }
  [[nodiscard]] const std::string& path() const { return path_; }
  // Releasing clears the path, so the destructor removes nothing.
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

// Returns false if either the open or the fsync fails.
bool SyncPath(const std::string& path, bool directory) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0)));
  return fd && ::fsync(fd.get()) == 0;
}

// Copies the regular file src (links followed) to the new file dst with src's permission bits.
bool CopyFile(const std::string& src, const std::string& dst, std::string* error) {
  // O_NONBLOCK keeps the open from waiting on a FIFO source, which the S_ISREG check then refuses.
  const UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!in || ::fstat(in.get(), &st) != 0) {
    *error = Errno("cannot open " + src);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = src + " is not a regular file";
    return false;
  }
  // O_EXCL never overwrites an existing file, and O_NOFOLLOW never writes through a link. The mode
  // passed here is cut by the umask, so fchmod sets the exact bits afterwards.
  const UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
  if (!out) {
    *error = Errno("cannot create " + dst);
    return false;
  }
  std::vector<char> buf(kChunk);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = Errno("cannot read " + src);
      return false;
    }
    if (n == 0) break;
    if (!oxn::WriteAll(out.get(), buf.data(), static_cast<std::size_t>(n))) {
      *error = Errno("cannot write " + dst);
      return false;
    }
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0 || ::fsync(out.get()) != 0) {
    *error = Errno("cannot write " + dst);
    return false;
  }
  return true;
}

// Copies a tree: directories, regular files and symbolic links (as links); anything else is refused.
bool CopyTree(const std::string& src, const std::string& dst, std::string* error) {
  struct stat st;
  if (::stat(src.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = src + " is not a directory";
    return false;
  }
  if (::mkdir(dst.c_str(), 0755) != 0) {
    *error = Errno("cannot create " + dst);
    return false;
  }
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  for (std::filesystem::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) {
    *error = "cannot read " + src + ": " + ec.message();
    return false;
  }
  for (const auto& e : entries) {
    const std::string from = e.path().string(), to = dst + "/" + e.path().filename().string();
    struct stat est;
    if (::lstat(from.c_str(), &est) != 0) {
      *error = Errno("cannot stat " + from);
      return false;
    }
    if (S_ISDIR(est.st_mode)) {
      if (!CopyTree(from, to, error)) return false;
    } else if (S_ISREG(est.st_mode)) {
      if (!CopyFile(from, to, error)) return false;
    } else if (S_ISLNK(est.st_mode)) {
      // The buffer has one byte more than the link's size. A readlink that fills it means the
      // target changed since lstat, so the link is refused.
      std::vector<char> target(static_cast<std::size_t>(est.st_size) + 1);
      const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
        *error = Errno("cannot read the link " + from);
        return false;
      }
      target[static_cast<std::size_t>(n)] = '\0';
      if (::symlink(target.data(), to.c_str()) != 0) {
        *error = Errno("cannot create " + to);
        return false;
      }
    } else {
      *error = from + " is neither a file, a directory nor a symbolic link";
      return false;
    }
  }
  // When the sync fails, the comma expression sets *error and yields false.
  return SyncPath(dst, true) || (*error = Errno("cannot sync " + dst), false);
}

std::uint32_t OnlineCpus() {
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<std::uint32_t>(cpus > 0 ? cpus : 1);
}

// Starts the encoder of the layout: the single-threaded one for one block, the multi-threaded
// one for blocks with their sizes recorded.
bool StartEncoder(lzma_stream* strm, const XzLayout& layout, std::string* error) {
  // lzma_lzma_preset returns true when the level is unknown. A non-zero dict_bytes then overrides
  // the preset's dictionary size.
  lzma_options_lzma lzma{};
  if (lzma_lzma_preset(&lzma, layout.preset)) {
    *error = "no xz level " + std::to_string(layout.preset);
    return false;
  }
  if (layout.dict_bytes != 0) lzma.dict_size = layout.dict_bytes;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &lzma}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_ret ret;
  // block_bytes 0 selects the single-threaded encoder, which writes one block. Otherwise the
  // multi-threaded encoder splits the input into blocks of block_bytes. Both use a CRC64 check.
  if (layout.block_bytes == 0) {
    ret = lzma_stream_encoder(strm, filters, LZMA_CHECK_CRC64);
  } else {
    lzma_mt mt{};
    mt.threads = layout.threads != 0 ? layout.threads : OnlineCpus();
    mt.block_size = layout.block_bytes;
    mt.timeout = 0;
    mt.filters = filters;
    mt.check = LZMA_CHECK_CRC64;
    ret = lzma_stream_encoder_mt(strm, &mt);
  }
  if (ret != LZMA_OK) {
    *error = "cannot start the xz encoder (liblzma error " + std::to_string(static_cast<int>(ret)) + ")";
    return false;
  }
  return true;
}

// Runs a started encoder over what read gives (a count of bytes put into the buffer, 0 at the
// end, nullopt on a read failure with *error set) and hands its output to write (false with
// *error set on a failure).
bool Encode(lzma_stream* strm, const std::function<std::optional<std::size_t>(std::uint8_t*, std::size_t)>& read,
            const std::function<bool(const std::uint8_t*, std::size_t)>& write, std::string* error) {
  // A read result of nullopt returns false with the reader's own error. After a read of 0,
  // lzma_code is called with LZMA_FINISH until it reports the stream's end, and each call's output
  // is handed to write.
  std::vector<std::uint8_t> in(kChunk), out(kChunk);
  lzma_action action = LZMA_RUN;
  for (;;) {
    if (strm->avail_in == 0 && action == LZMA_RUN) {
      const auto n = read(in.data(), in.size());
      if (!n) return false;
      if (*n == 0) action = LZMA_FINISH;
      strm->next_in = in.data();
      strm->avail_in = *n;
    }
    strm->next_out = out.data();
    strm->avail_out = out.size();
    const lzma_ret ret = lzma_code(strm, action);
    const std::size_t produced = out.size() - strm->avail_out;
    if (produced != 0 && !write(out.data(), produced)) return false;
    if (ret == LZMA_STREAM_END) return true;
    if (ret != LZMA_OK) {
      *error = "xz encoder failed (liblzma error " + std::to_string(static_cast<int>(ret)) + ")";
      return false;
    }
  }
}

using LzmaGuard = std::unique_ptr<lzma_stream, void (*)(lzma_stream*)>;
// The guard is taken only after StartEncoder has succeeded.
LzmaGuard Guard(lzma_stream* strm) {
  return LzmaGuard(strm, [](lzma_stream* s) { lzma_end(s); });
}

// Packs tree with GNU tar (sorted names, numeric root owner, fixed time) and compresses the
// stream in the system archive's layout into out (a new file). *tar_bytes: the uncompressed size.
bool PackTree(const CreateOptions& o, const std::string& out, std::uint64_t* tar_bytes, std::string* error) {
  struct stat st;
  if (::stat(o.system_tree.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = o.system_tree + " is not a directory";
    return false;
  }
  const UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    *error = Errno("cannot create " + out);
    return false;
  }
  lzma_stream strm = LZMA_STREAM_INIT;
  // The layout is the system archive's block size, the requested thread count and xz's default
  // level, with the preset's dictionary.
  if (!StartEncoder(&strm, XzLayout{kSystemBlockBytes, o.threads, kPreset, 0}, error)) return false;
  const auto guard = Guard(&strm);

  // Sorted names, owner and group 0 and mtime 0 make the same tree give the same tar bytes.
  FILE* tar = NLIBCProcPopen(kTar, "r", "--create", "--file=-", "--format=gnu", "--sort=name", "--owner=0",
                             "--group=0", "--numeric-owner", "--mtime=@0", "--directory", o.system_tree.c_str(), ".");
  if (tar == nullptr) {
    *error = "cannot run " + std::string(kTar);
    return false;
  }
  std::uint64_t total = 0, reported = 0;
  const auto read = [&](std::uint8_t* buf, std::size_t size) -> std::optional<std::size_t> {
    const std::size_t n = std::fread(buf, 1, size, tar);
    // fread returning 0 without an error is the end of tar's output. Encode then receives 0 and
    // finishes the stream.
    if (n == 0 && std::ferror(tar)) {
      *error = "cannot read the output of tar";
      return std::nullopt;
    }
    total += n;
    // Progress is reported at most once per 16 MiB of tar output.
    if (o.progress && total - reported >= (16u << 20)) {
      o.progress("compressing hda1.tgz", total);
      reported = total;
    }
    return n;
  };
  const auto write = [&](const std::uint8_t* buf, std::size_t size) {
    if (oxn::WriteAll(fd.get(), buf, size)) return true;
    *error = Errno("cannot write " + out);
    return false;
  };
  bool ok = Encode(&strm, read, write, error);
  // Drain what tar still writes so that it ends, then take its status.
  if (!ok) {
    std::vector<char> sink(kChunk);
    while (std::fread(sink.data(), 1, sink.size(), tar) > 0) {
    }
  }
  const int status = NLIBCProcPclose(tar);
  // tar's status is only used when encoding succeeded, so the first error is the one reported.
  if (ok && status != 0) {
    *error = "tar failed packing " + o.system_tree + " (wait status " + std::to_string(status) + ")";
    ok = false;
  }
  if (ok && ::fsync(fd.get()) != 0) {
    *error = Errno("cannot write " + out);
    ok = false;
  }
  if (o.progress) o.progress("compressing hda1.tgz", total);
  *tar_bytes = total;
  return ok;
}

// The identity fields: those of the --version file, then the --set pairs; sizes are computed.
bool CollectIdentity(const CreateOptions& o, std::vector<std::pair<std::string, std::string>>* fields,
                     std::string* error) {
  // An existing key keeps its position and takes the new value; a new key is appended. For
  // example, --set buildnumber=5 replaces the file's value in place.
  const auto put = [&](const std::string& key, const std::string& value) {
    for (auto& f : *fields) {
      if (f.first == key) {
        f.second = value;
        return;
      }
    }
    fields->emplace_back(key, value);
  };
  if (!o.version_file.empty()) {
    const auto kv = ReadKeyValues(o.version_file);
    if (!kv) {
      *error = Errno("cannot read " + o.version_file);
      return false;
    }
    for (const auto& [k, v] : *kv) {
      if (!IsSizeKey(k)) put(k, v);  // the size fields are computed from what is packed
    }
  }
  for (const auto& [k, v] : o.set) {
    // A size key in the version file is dropped quietly, but one given with --set is refused.
    if (IsSizeKey(k)) {
      *error = k + " is computed from the content and cannot be set";
      return false;
    }
    put(k, v);
  }
  for (const auto& [k, v] : *fields) {
    // Values are written as key="value" on one line each, so keys are restricted to letters,
    // digits and '_', and values may not hold a quote or line break.
    const bool key_ok = !k.empty() && std::all_of(k.begin(), k.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!key_ok) {
      *error = "VERSION key \"" + k + "\" is not made of letters, digits and _";
      return false;
    }
    if (v.find_first_of("\"\n\r") != std::string::npos) {
      *error = "VERSION value of " + k + " holds a double quote or a line break";
      return false;
    }
    // PatchVersionKeySize gives the reader's field size including its terminator, so a size of 16
    // lets 15 characters through. A size of 0 sets no limit.
    if (const int size = PatchVersionKeySize(k); size != 0 && v.size() > static_cast<std::size_t>(size - 1)) {
      *error = "VERSION value of " + k + " has " + std::to_string(v.size()) + " characters; the updater reads at most " +
               std::to_string(size - 1);
      return false;
    }
  }
  // Every required key except the computed size keys must be present after the merge.
  for (const auto& key : kPatchVersionKeys) {
    if (!key.required || IsSizeKey(key.key)) continue;
    const bool found = std::any_of(fields->begin(), fields->end(), [&](const auto& f) { return f.first == key.key; });
    if (!found) {
      *error = std::string("VERSION needs ") + key.key + " (give --version FILE or --set " + key.key + "=VALUE)";
      return false;
    }
  }
  return true;
}

// The boot directory's files (links to files followed); the required boot files must be there.
bool CollectBootFiles(const CreateOptions& o, std::vector<std::string>* names, std::string* error) {
  // stat follows links, so a link to a regular file is accepted. Anything that is not a regular
  // file, or that takes a name create writes itself, is refused.
  if (!o.boot_dir.empty()) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(o.boot_dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      struct stat st;
      if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = it->path().string() + " is not a regular file; the boot directory holds files only";
        return false;
      }
      if (kReserved.count(name) != 0) {
        *error = "the boot directory holds " + name + ", a name that create makes itself";
        return false;
      }
      names->push_back(name);
    }
    if (ec) {
      *error = "cannot read " + o.boot_dir + ": " + ec.message();
      return false;
    }
  }
  // The names are sorted for the binary search that follows. Without a boot directory, every
  // required row of the boot table fails.
  std::sort(names->begin(), names->end());
  for (const BOOT_PATCH_INFO& row : UPDTBootPatchTable()) {
    if (row.required == 0) continue;
    if (!std::binary_search(names->begin(), names->end(), std::string(row.szPatchName))) {
      *error = std::string("required boot file ") + row.szPatchName + " is missing" +
               (o.boot_dir.empty() ? " (no --boot directory given)" : " from " + o.boot_dir);
      return false;
    }
  }
  return true;
}

bool WriteText(const std::string& path, const std::string& text, std::string* error) {
  // The file is created exclusively and synced before it counts as written.
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd || !oxn::WriteAll(fd.get(), text.data(), text.size()) || ::fsync(fd.get()) != 0) {
    *error = Errno("cannot write " + path);
    return false;
  }
  return true;
}

CreateResult Fail(std::string error) {
  CreateResult r;
  r.error = std::move(error);
  return r;
}

}  // namespace

// The reader hands out successive slices of content until it is empty, then returns 0, which
// finishes the stream; reading never fails.
std::optional<std::string> XzCompress(std::string_view content, const XzLayout& layout, std::string* error) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (!StartEncoder(&strm, layout, error)) return std::nullopt;
  const auto guard = Guard(&strm);
  std::string out;
  const auto read = [&](std::uint8_t* buf, std::size_t size) -> std::optional<std::size_t> {
    const std::size_t n = std::min(size, content.size());
    std::memcpy(buf, content.data(), n);
    content.remove_prefix(n);
    return n;
  };
  const auto write = [&](const std::uint8_t* buf, std::size_t size) {
    out.append(reinterpret_cast<const char*>(buf), size);
    return true;
  };
  if (!Encode(&strm, read, write, error)) return std::nullopt;
  return out;
}

// All option and input checks run before anything is made, and an existing out is refused at this
// point. From the TempDir on, every Fail return removes the temporary tree.
CreateResult Create(const CreateOptions& o) {
  std::string error;
  if (o.out.empty()) return Fail("no --out directory given");
  if (!o.system_tree.empty() && !o.system_file.empty()) return Fail("give either --system-tree or --system, not both");
  std::vector<std::pair<std::string, std::string>> identity;
  if (!CollectIdentity(o, &identity, &error)) return Fail(error);
  std::vector<std::string> boot;
  if (!CollectBootFiles(o, &boot, &error)) return Fail(error);
  struct stat st;
  if (::lstat(o.out.c_str(), &st) == 0) return Fail(o.out + " already exists");

  TempDir tmp;
  if (!tmp.Make(o.out, &error)) return Fail(error);
  const std::string& dir = tmp.path();
  const auto at = [&](const std::string& name) { return dir + "/" + name; };

  // Boot files are copied to the top level under their own names.
  for (const auto& name : boot) {
    if (!CopyFile(o.boot_dir + "/" + name, at(name), &error)) return Fail(error);
  }
  if (!o.updater.empty() && !CopyFile(o.updater, at(kUpdater), &error)) return Fail(error);
  if (!o.indexdb.empty() && !CopyFile(o.indexdb, at(kIndexdb), &error)) return Fail(error);
  if (!o.hdpack.empty() && !CopyFile(o.hdpack, at(kHdpack), &error)) return Fail(error);
  if (!o.packages_dir.empty() && !CopyTree(o.packages_dir, at(kPackages), &error)) return Fail(error);
  if (!o.texts_dir.empty() && !CopyTree(o.texts_dir, at(kTexts), &error)) return Fail(error);

  CreateResult result;
  std::optional<std::uint64_t> tar_bytes;
  // The tar byte count is known only when the tree is packed here. A given hda1.tgz is decoded by
  // ComputeNeeds instead.
  if (!o.system_tree.empty()) {
    std::uint64_t bytes = 0;
    if (!PackTree(o, at(kSystem), &bytes, &error)) return Fail(error);
    tar_bytes = bytes;
  } else if (!o.system_file.empty()) {
    if (!CopyFile(o.system_file, at(kSystem), &error)) return Fail(error);
  }

  // Sizes from what was packed: the decompressed archives, the packages tree.
  const Needs needs = ComputeNeeds(dir, o.threads, tar_bytes);
  // Only the first of the collected errors is reported.
  if (!needs.errors.empty()) return Fail(needs.errors.front());
  result.sizes = needs.sizes;

  std::string version;
  // The identity fields come first, in merge order, followed by the four size keys in kSizeKeys
  // order.
  for (const auto& [k, v] : identity) version += k + "=\"" + v + "\"\n";
  const std::int64_t sizes[] = {needs.sizes.extract, needs.sizes.package, needs.sizes.indexdb,
                                needs.sizes.nimbhdpackimg};
  for (int i = 0; i < 4; ++i) version += std::string(kSizeKeys[i]) + "=\"" + std::to_string(sizes[i]) + "\"\n";
  if (!WriteText(at(kVersion), version, &error)) return Fail(error);
  {
    // The updater's own reader decides whether the record is one it takes.
    PATCH_VERSION_INFO record{};
    int code = 0;
    // The updater's reader is run on the temporary directory after VERSION is written there, so a
    // record it rejects is never listed or put in place.
    if (UPDTPatchVersionGet(dir.c_str(), &record, &code) != 0) {
      return Fail("VERSION is not one the updater accepts (reader code " + std::to_string(code) +
                  "): buildnumber must not be 0 and majorversion * 100 + minorversion % 100 must be above 99");
    }
  }

  // The walk covers everything copied, packed and written so far. Files other than regular files,
  // directories and links are refused.
  std::vector<std::string> files, odd;
  if (!WalkFiles(dir, &files, &odd, &error)) return Fail(error);
  if (!odd.empty()) return Fail(odd.front() + " is neither a file, a directory nor a symbolic link");
  std::vector<std::string> lines;
  std::string list;
  // There is one line per file, in sorted path order, and list keeps the same lines joined by
  // newlines.
  for (const auto& name : files) {
    const auto line = ListEntry(dir, name, &error);
    if (!line) return Fail(error);
    lines.push_back(*line);
    list += *line + "\n";
  }
  // The boot selection is checked against the finished lines before the list is written.
  if (const auto findings = BootSelectionFindings(lines, files); !findings.empty()) return Fail(findings.front());
  if (!WriteText(at(kList), list, &error)) return Fail(error);
  // The directory is synced so its entries are on disk before it is renamed into place.
  if (!SyncPath(dir, true)) return Fail(Errno("cannot sync " + dir));

  // No replacement of anything that appeared meanwhile: rename onto an existing path fails.
  if (::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, o.out.c_str(), RENAME_NOREPLACE) != 0) {
    return Fail(Errno("cannot rename the new directory to " + o.out));
  }
  // After the rename, the temporary path no longer names the directory, so nothing is left for the
  // destructor to remove.
  tmp.Release();
  // The parent is synced so the rename itself reaches the disk. A failure here is ignored, because
  // the directory is already in place.
  const std::filesystem::path parent = std::filesystem::path(o.out).parent_path();
  (void)SyncPath(parent.empty() ? "." : parent.string(), true);
  result.ok = true;
  // listed holds the sorted relative names, in the order of the lines in checksum.nimb.
  result.listed = files;
  return result;
}

}  // namespace oxn::archive
