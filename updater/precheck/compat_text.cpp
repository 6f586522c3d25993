// The compatibility precheck's texts: catalogue path and reads, placeholder rendering, and the
// reason file for the user interface.
#include "updater/precheck/compat_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/keyvalue/safe_file.h"
#include "lib/core/posix/fd.h"
#include "lib/core/posix/root_file.h"

namespace oxn::compat {

namespace {

constexpr size_t kCataloguePathSize = 1024;

bool IsCodeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool IsLanguageCode(std::string_view code) {
  if (code.empty()) return false;
  for (const char c : code) {
    if (!IsCodeChar(c)) return false;
  }
  return true;
}

std::optional<std::string> CataloguePath(std::string_view directory, std::string_view language) {
  if (!IsLanguageCode(language)) {
    OXN_LOG("not a language code: [%.*s]", static_cast<int>(language.size()), language.data());
    return std::nullopt;
  }
  std::string path;
  path.append(directory).append("/texts/").append(language).append("/strings");
  if (path.size() >= kCataloguePathSize) {
    OXN_LOG("path too long: %s", path.c_str());
    return std::nullopt;
  }
  return path;
}

std::string Catalogue::Text(const char* key, size_t size) const {
  std::vector<char> buf(size, '\0');
  if (NLIBCFileGetKeyValue(path_.c_str(), key, buf.data(), static_cast<int>(size), 0) < 1) {
    OXN_LOG("Failed to find key [0x%04X %s:%d]", OXN_ERRSTATE);
    return {};
  }
  return std::string(buf.data());
}

std::string RenderWithArgument(std::string_view text, std::string_view arg, size_t size) {
  std::string out;
  bool filled = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (text[i] == '%' && next == '%') {
      out += '%';  // a doubled percent sign is one, and never starts a placeholder
      ++i;
    } else if (text[i] == '%' && next == 's' && !filled) {
      out.append(arg);
      filled = true;
      ++i;
    } else {
      out += text[i];
    }
  }
  return CutToBuffer(std::move(out), size);
}

std::string CutToBuffer(std::string text, size_t size) {
  if (size == 0) return {};
  if (text.size() > size - 1) text.resize(size - 1);
  return text;
}

std::string ReasonFileContent(const std::vector<std::pair<std::string, std::string>>& sets) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& set : sets) {
    auto at = std::find_if(lines.begin(), lines.end(), [&](const auto& line) { return line.first == set.first; });
    if (at == lines.end()) {
      lines.push_back(set);
    } else {
      at->second = set.second;
    }
  }
  std::string text;
  for (const auto& [key, value] : lines) text += key + "=" + value + "\n";
  return text;
}

void ReasonFile::Remove() {
  // Whatever stands at the path goes, a directory planted there included; links are not followed.
  if (!oxn::RemovePlanted(kReasonPath)) OXN_LOG("Failed to remove %s [%m]", kReasonPath);
}

void ReasonFile::Set(const char* key, std::string_view value) {
  if (!created_) {
    // Whatever was put at the path since the removal is replaced by a fresh, empty file of this
    // run: created exclusively beside it (never through a link) and renamed over it. Once root's
    // file is in place, the sticky /tmp keeps others from replacing it.
    TempFileBeside temp;
    UniqueFd fd;
    created_ = temp.Create(kReasonPath, 0644, &fd) && ::close(fd.release()) == 0;
    if (created_ && !temp.RenameOver(kReasonPath)) {
      created_ = (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR) &&
                 oxn::RemovePlanted(kReasonPath) && temp.RenameOver(kReasonPath);
    }
    if (!created_) {
      OXN_LOG("Failed to create %s [%m]", kReasonPath);
      OXN_LOG("Failed to set key value [0x%04X %s:%d]", OXN_ERRSTATE);
      return;
    }
  }
  const std::string text(value);
  if (NLIBCFileSetKeyValue(kReasonPath, key, text.c_str(), nullptr) < 0) {
    OXN_LOG("Failed to set key value [0x%04X %s:%d]", OXN_ERRSTATE);
  }
}

}  // namespace oxn::compat
