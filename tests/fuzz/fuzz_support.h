// Support of the parser fuzz targets: a private scratch area, input files, and the check that
// stops a run when a property of a parser does not hold.
//
// Every target runs in a mount namespace of its own with a fresh tmpfs over "/tmp" and "/run"
// (where the parsers' fixed files live) and the system log and console silenced (/dev/null bound over them), so that nothing a target writes
// or logs reaches the host, and all of it vanishes with the process, also after a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace oxn::fuzz {

// The scratch directory inside the private "/tmp" (exists once LLVMFuzzerInitialize ran).
inline constexpr const char* kScratch = "/tmp/fuzz";

// Writes data to path (created or truncated); aborts when that fails.
void WriteFile(const std::string& path, std::string_view data);

// The fuzz input as text.
[[nodiscard]] inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] void Fail(const char* file, int line, const char* what);

}  // namespace oxn::fuzz

// A property of the parser under test; a violation aborts, which the fuzzer reports as a finding
// and the replay as a failed test.
#define FUZZ_CHECK(cond)                                          \
  do {                                                            \
    if (!(cond)) ::oxn::fuzz::Fail(__FILE__, __LINE__, #cond);    \
  } while (0)

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
