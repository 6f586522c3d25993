// The user-facing side of the compatibility precheck: the archive's text catalogue
// ("<update directory>/texts/<language>/strings"), the rendering of catalogue texts that carry a
// placeholder, and the reason file "/tmp/customized_reason" that the user interface reads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oxn::compat {

inline constexpr const char* kReasonPath = "/tmp/customized_reason";

// Buffer sizes (terminator included) of the texts the precheck reads and builds.
inline constexpr size_t kTextSize = 512;
inline constexpr size_t kNoteSize = 1024;
inline constexpr size_t kLongTextSize = 8192;

// A language code names a folder of the catalogue: letters, digits and '_' only, not empty.
[[nodiscard]] bool IsLanguageCode(std::string_view code);

// "<directory>/texts/<language>/strings"; nothing when the language is not a language code or
// the path would not fit 1024 bytes (both logged).
[[nodiscard]] std::optional<std::string> CataloguePath(std::string_view directory, std::string_view language);

// Texts of one catalogue file.
class Catalogue {
 public:
  explicit Catalogue(std::string path) : path_(std::move(path)) {}

  // The text of key as read into a buffer of size bytes. A key that is missing, or whose text
  // does not fit, is logged and gives an empty text.
  [[nodiscard]] std::string Text(const char* key, size_t size) const;

 private:
  std::string path_;
};

// A catalogue text used as a format with one placeholder: the first "%s" becomes arg and "%%"
// becomes "%" (so "%%s" is the text "%s", never a placeholder); every other character is copied
// as it stands (so "%n", "%d" or a second "%s" print literally), and the result is cut to
// size - 1 characters. A text without "%s" is copied alone.
[[nodiscard]] std::string RenderWithArgument(std::string_view text, std::string_view arg, size_t size);

// text cut to size - 1 characters (the texts are built in fixed buffers).
[[nodiscard]] std::string CutToBuffer(std::string text, size_t size);

// The content that the sets (key, value, in order) leave in a reason file that ReasonFile
// created afresh: one "key=value" line per key where it was first set, with its last value.
[[nodiscard]] std::string ReasonFileContent(const std::vector<std::pair<std::string, std::string>>& sets);

// The reason file. Remove() clears it at the start of a run; Set() stores one key in the
// key=value form. The first Set() of a run creates the file afresh, without following a
// symbolic link that may have been planted in "/tmp" since the removal.
class ReasonFile {
 public:
  static void Remove();
  // Stores key; a failure is logged and changes nothing else.
  void Set(const char* key, std::string_view value);

 private:
  bool created_ = false;
};

}  // namespace oxn::compat
