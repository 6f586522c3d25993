// The texts the vault key is derived from (the vault file itself is sealed bytes that only the
// cipher reads): the internal interface count, the hardware-address lines and the processor
// information of the legacy key. Properties:
// - the count agrees with a reference (digits, trailing line feeds, blanks and tabs, within
//   64 bits; anything else 0);
// - every 13-byte piece of the input parses as an address line exactly when it is twelve
//   hexadecimal digits and a line feed, into the bytes those digits spell;
// - the processor-information digest equals a one-shot digest of the input without the
//   clock-speed and bogomips lines.
#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_support.h"
#include "vault/vault_internal.h"

namespace {

uint64_t ReferenceCount(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  if (end == 0) return 0;
  unsigned __int128 v = 0;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
    if (v > UINT64_MAX) return 0;
  }
  return static_cast<uint64_t>(v);
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = oxn::fuzz::AsText(data, size);

  const std::string_view count_text = text.substr(0, 31);  // what fits the 32-byte read
  FUZZ_CHECK(oxn::vault::ParseNetifCount(count_text) == ReferenceCount(count_text));

  for (size_t at = 0; at + 13 <= size; at += 13) {
    unsigned char mac[6] = {};
    const bool got = oxn::vault::ParseMacLine(data + at, mac);
    bool want = text[at + 12] == '\n';
    for (size_t i = 0; i < 12; ++i) want = want && Hex(text[at + i]) >= 0;
    FUZZ_CHECK(got == want);
    for (size_t i = 0; got && i < 6; ++i) {
      FUZZ_CHECK(mac[i] == Hex(text[at + 2 * i]) * 16 + Hex(text[at + 2 * i + 1]));
    }
  }

  unsigned char digest[16];
  FUZZ_CHECK(oxn::vault::CpuinfoDigestOf(text, digest));
  std::string kept;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    if (line.find("cpu MHz\t\t:") == std::string_view::npos && line.find("bogomips\t:") == std::string_view::npos) {
      kept.append(line);
    }
  }
  unsigned char want[16];
  FUZZ_CHECK(crypto_generichash(want, sizeof want, reinterpret_cast<const unsigned char*>(kept.data()), kept.size(),
                                nullptr, 0) == 0);
  FUZZ_CHECK(sodium_memcmp(digest, want, sizeof want) == 0);
  unsigned char wide[65];
  FUZZ_CHECK(!oxn::vault::CpuinfoDigestOf(text, wide));  // outside 16 ... 64 bytes: refused
  return 0;
}
