// The pre-check's text catalogue ("<update directory>/texts/<language>/strings", key-value lines
// of HTML fragments) and the rendering of a text with its one placeholder. The input's first line
// is the key (and the language code), its second the argument, the rest the catalogue file.
// Properties:
// - a text is the key's value when it fits the buffer, else empty;
// - the catalogue path exists exactly for a language code of letters, digits and '_' and a path
//   that fits, and is formed as the catalogue's place says;
// - rendering never exceeds the buffer; a text without "%%" has its first "%s" replaced by the
//   argument and every other byte copied; the argument appears at most once.
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/keyvalue/keyvalue.h"
#include "tests/fuzz/fuzz_support.h"
#include "updater/precheck/compat_text.h"

namespace {

using oxn::compat::kLongTextSize;
using oxn::compat::kNoteSize;
using oxn::compat::kTextSize;

std::string Line(std::string_view* rest) {
  const size_t nl = rest->find('\n');
  const std::string line(rest->substr(0, nl));
  rest->remove_prefix(nl == std::string_view::npos ? rest->size() : nl + 1);
  return line;
}

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void CheckRender(std::string_view text, std::string_view arg) {
  for (const size_t size : {kTextSize, kNoteSize, kLongTextSize, size_t{8}, size_t{1}}) {
    const std::string got = oxn::compat::RenderWithArgument(text, arg, size);
    FUZZ_CHECK(got.size() <= size - 1);
    if (text.find("%%") == std::string_view::npos) {
      std::string want(text);
      if (const size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, arg);
      if (want.size() > size - 1) want.resize(size - 1);
      FUZZ_CHECK(got == want);
    }
  }
  // With an argument that the text cannot hold, the argument shows at most once.
  const std::string marker = "\x01\x02\x03";
  if (text.find('\x01') == std::string_view::npos) {
    FUZZ_CHECK(Count(oxn::compat::RenderWithArgument(text, marker, kLongTextSize), marker) <= 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = oxn::fuzz::AsText(data, size);
  std::string key = Line(&rest);
  key = key.substr(0, key.find('\0'));
  const std::string arg = Line(&rest);
  const std::string file = std::string(oxn::fuzz::kScratch) + "/strings";
  oxn::fuzz::WriteFile(file, rest);

  const oxn::compat::Catalogue catalogue(file);
  for (const size_t buf : {kTextSize, kNoteSize, size_t{16}}) {
    const std::string got = catalogue.Text(key.c_str(), buf);
    const int n = NLIBCFileGetKeyValue(file.c_str(), key.c_str(), nullptr, 0, 0);
    std::string want;
    if (n >= 1 && static_cast<size_t>(n) <= buf) {
      std::vector<char> value(static_cast<size_t>(n));
      FUZZ_CHECK(NLIBCFileGetKeyValue(file.c_str(), key.c_str(), value.data(), n, 0) == n);
      want = value.data();
    }
    FUZZ_CHECK(got == want && got.size() < buf);
    CheckRender(got, arg);
  }
  CheckRender(rest.substr(0, 4096), arg);

  const std::string_view language = std::string_view(key).substr(0, 7);
  bool code = !language.empty();
  for (const char c : language) {
    code = code && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  }
  FUZZ_CHECK(oxn::compat::IsLanguageCode(language) == code);
  for (const std::string& dir : {std::string("/volume1/upd@te"), std::string(1000, 'd'), arg}) {
    const auto path = oxn::compat::CataloguePath(dir, language);
    const std::string want = dir + "/texts/" + std::string(language) + "/strings";
    FUZZ_CHECK(path.has_value() == (code && want.size() < 1024));
    if (path) FUZZ_CHECK(*path == want);
  }
  return 0;
}
