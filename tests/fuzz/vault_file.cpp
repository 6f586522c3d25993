// The vault file "/tmp/bootmnt/Sone.9" (in the private /tmp), with the device inputs of the key
// given as kernel files in a private /proc/sys/kernel. The input is the vault file. Properties:
// - the vault counts as new exactly when it is a file of 512 bytes that opens with the current
//   key and nonce, and loads with the legacy key exactly when it opens with that one;
// - a vault sealed from the input's first 496 bytes is a regular file of 512 bytes, mode 0400,
//   counts as new, and opens to those bytes again (a round trip).
#include <sodium.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "vault/vault.h"
#include "vault/vault_internal.h"

namespace {

using oxn::vault::kKeySize;
using oxn::vault::kNonceSize;

void Setup() {
  FUZZ_CHECK(::mount("fuzz", "/proc/sys/kernel", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m") == 0);
  oxn::fuzz::WriteFile("/proc/sys/kernel/nimb_serial", "2150ABC123456\n");
  oxn::fuzz::WriteFile("/proc/sys/kernel/nimb_internal_netif_num", "2\n");
  oxn::fuzz::WriteFile("/proc/sys/kernel/nimb_mac_addresses", "001132aabbcc\n001132AABBCD\n");
  FUZZ_CHECK(::mkdir(kVaultDir, 0755) == 0);
}

// Whether sealed opens with the key of that kind and the nonce, into plain.
bool Opens(const std::string& sealed, bool legacy, unsigned char* plain) {
  std::array<unsigned char, kKeySize> key{};
  std::array<unsigned char, kNonceSize> nonce{};
  FUZZ_CHECK(oxn::vault::DeriveKey(legacy, key) && oxn::vault::DeriveNonce(nonce));
  return sealed.size() == kVaultFileSize &&
         crypto_secretbox_open_easy(plain, reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(),
                                    nonce.data(), key.data()) == 0;
}

std::string ReadVaultFile() {
  FILE* fp = std::fopen(kVaultPath, "rb");
  FUZZ_CHECK(fp != nullptr);
  std::string bytes;
  char chunk[1024];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, fp)) > 0) bytes.append(chunk, n);
  std::fclose(fp);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (Setup(), sodium_init() >= 0);
  FUZZ_CHECK(ready);
  const std::string input(reinterpret_cast<const char*>(data), size);
  ::unlink(kVaultPath);
  oxn::fuzz::WriteFile(kVaultPath, input);

  unsigned char plain[kVaultPlainSize];
  FUZZ_CHECK(VaultIsNew() == Opens(input, false, plain));
  unsigned char loaded[kVaultPlainSize];
  const bool legacy = Opens(input, true, plain);
  FUZZ_CHECK(VaultLoadLegacy(loaded, sizeof loaded) == legacy);
  if (legacy) FUZZ_CHECK(std::memcmp(loaded, plain, sizeof plain) == 0);
  FUZZ_CHECK(!VaultLoadLegacy(loaded, sizeof loaded - 1) && !VaultFlush(loaded, sizeof loaded + 1));

  unsigned char secret[kVaultPlainSize] = {};
  std::memcpy(secret, data, size < sizeof secret ? size : sizeof secret);
  FUZZ_CHECK(VaultFlush(secret, sizeof secret));
  struct stat st {};
  FUZZ_CHECK(::lstat(kVaultPath, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 512 && (st.st_mode & 07777) == 0400);
  FUZZ_CHECK(VaultIsNew());
  FUZZ_CHECK(Opens(ReadVaultFile(), false, plain) && std::memcmp(plain, secret, sizeof secret) == 0);
  return 0;
}
