// Opening and closing the vault (the second boot partition under the boot lock) and the
// pre-hook that re-seals a legacy vault under the current device key.
#include <unistd.h>

#include "lib/core/bootlock/boot_lock.h"
#include "lib/core/error/error.h"
#include "vault/vault.h"
#include "vault/vault_internal.h"

namespace {

constexpr int kAttempts = 5;

// Private copies of the certificate library that packages carried while vaults used the legacy
// key; removed once the vault is re-sealed.
constexpr const char* kStaleLibraries[] = {
    "/var/packages/Harbora/target/lib/libnimbpki.so",
    "/var/packages/Harbora/target/lib/libnimbpki.so.6",
    "/var/packages/Hypervale/target/lib/libnimbpki.so",
    "/var/packages/Hypervale/target/lib/libnimbpki.so.6",
    "/var/packages/PostHub-Server/target/lib/libnimbpki.so",
    "/var/packages/PostHub-Server/target/lib/libnimbpki.so.6",
    "/var/packages/BriskServer/target/lib/libnimbpki.so",
    "/var/packages/BriskServer/target/lib/libnimbpki.so.6",
};

}  // namespace

bool VaultOpen() {
  // Only the mount is retried: a failed mount has already given the lock back, so there is
  // nothing to unmount or release between attempts.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (NIMBBootDevMountSet(kBootDevice2, 1) == 0) return true;
  }
  return false;
}

bool VaultClose() {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (NIMBBootDevMountSet(kBootDevice2, 0) == 0) return true;
  }
  return false;
}

int UpdateNimbPKIVaultKey() {
  if (sodium_init() == -1) return -1;
  if (!VaultOpen()) {
    OXN_LOG("UpdateNimbPKIVaultKey fail (open)");
    return -1;
  }
  bool failed = false;
  if (VaultIsNew()) {
    OXN_LOG("new vault, skip update");
  } else {
    oxn::vault::SecureBytes plain(kVaultPlainSize);
    if (!plain.valid() || !VaultLoadLegacy(plain.data(), plain.size())) {
      OXN_LOG("UpdateNimbPKIVaultKey fail (load)");
      failed = true;
    } else if (!VaultFlush(plain.data(), plain.size())) {
      OXN_LOG("UpdateNimbPKIVaultKey fail (flush)");
      failed = true;
    } else {
      for (const char* path : kStaleLibraries) (void)unlink(path);
    }
  }
  // Closed only after an open that succeeded: the unmount releases the boot lock.
  if (!VaultClose()) OXN_LOG("UpdateNimbPKIVaultKey fail (close)");
  return failed ? -1 : 0;
}
