// Stand-ins for update stages whose real code has not been written yet.
#include "updater/stagestub/stage_stub.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace oxn {

namespace {

// The file is looked up in the running executable's directory. A link target that fills the whole
// 4096-byte buffer may be cut short, so it counts as failure and gives an empty path.
std::string StubFilePath() {
  std::string exe(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
  if (n <= 0 || static_cast<size_t>(n) >= exe.size()) return {};
  exe.resize(static_cast<size_t>(n));
  const auto slash = exe.rfind('/');
  if (slash == std::string::npos) return {};
  return exe.substr(0, slash + 1) + "STAGE_STUBS";
}

}  // namespace

std::optional<std::string> StageStubValue(std::string_view name) {
  const std::string path = StubFilePath();
  if (path.empty()) return std::nullopt;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    // Only the text before the first '=' is the name, and the first matching line wins; "a=b=c"
    // gives "b=c" for a.
    if (eq != std::string::npos && std::string_view(line).substr(0, eq) == name) {
      return line.substr(eq + 1);
    }
  }
  return std::nullopt;
}

int StageStubInt(std::string_view name, int fallback) {
  const auto value = StageStubValue(name);
  if (!value || value->empty()) return fallback;
  // A non-numeric value gives 0, not fallback; only a missing or empty value gives fallback.
  return static_cast<int>(std::strtol(value->c_str(), nullptr, 10));
}

}  // namespace oxn
