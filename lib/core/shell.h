// Shell command lines: quoting of values and running a line through /bin/sh.
#pragma once

#include <string>
#include <string_view>

namespace oxn {

// Returns value as one single-quoted shell word ('it'\''s' style), safe for any bytes but NUL.
[[nodiscard]] std::string ShellQuote(std::string_view value);

}  // namespace oxn
