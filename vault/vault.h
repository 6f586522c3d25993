// The key vault: one 512-byte file "/tmp/bootmnt/Sone.9" on the second boot partition that holds
// the certificate infrastructure's 496-byte secret, sealed with a key derived at run time from
// the device (serial number, internal hardware addresses, processor). The vault's content is
// opaque here.
#pragma once

#include <cstddef>

inline constexpr const char* kVaultDir = "/tmp/bootmnt";
inline constexpr const char* kVaultName = "Sone.9";
inline constexpr const char* kVaultPath = "/tmp/bootmnt/Sone.9";
inline constexpr std::size_t kVaultFileSize = 512;    // 16-byte authenticator + 496 bytes
inline constexpr std::size_t kVaultPlainSize = 496;

// Mounts the second boot partition at "/tmp/bootmnt" under the boot lock (up to five mount
// attempts). True when mounted; the caller then owes exactly one VaultClose.
[[nodiscard]] bool VaultOpen();
// Unmounts the boot partition and releases the boot lock. Call only after a VaultOpen that
// succeeded. True when unmounted.
bool VaultClose();
// True when the vault file decrypts with the current device key.
[[nodiscard]] bool VaultIsNew();
// Reads the vault and decrypts it with the legacy key into plain (size must be 496).
[[nodiscard]] bool VaultLoadLegacy(unsigned char* plain, std::size_t size);
// Seals plain (size must be 496) with the current key and replaces the vault file with it
// (mode 0400). On failure the previous vault file is left as it was.
[[nodiscard]] bool VaultFlush(const unsigned char* plain, std::size_t size);

// Pre-hook: re-seals a vault that still uses the legacy key under the current key and removes
// the packages' private copies of the certificate library. 0 on success or when there is
// nothing to do, -1 on failure.
int UpdateNimbPKIVaultKey();
