// The vault file: checking, reading and decrypting it with the current or the legacy key, and
// replacing it with a newly sealed one (new file beside it, synced, renamed over the old).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "lib/core/error/error.h"
#include "lib/core/posix/fd.h"
#include "vault/vault.h"
#include "vault/vault_internal.h"

namespace {

using oxn::LogWrite;
using oxn::UniqueFd;
using oxn::vault::kKeySize;
using oxn::vault::kNonceSize;
using oxn::vault::SecureBytes;

static_assert(kVaultFileSize == kVaultPlainSize + crypto_secretbox_MACBYTES);

using Sealed = std::array<unsigned char, kVaultFileSize>;

// Closes fd, reporting whether the close succeeded.
bool CloseChecked(UniqueFd& fd) { return close(fd.release()) == 0; }

enum class Quiet { kNo, kYes };

// Opens, checks (a regular file of exactly 512 bytes, reached without a symbolic link) and reads
// the vault file. With Quiet::kYes only a short read and a failing close are logged.
bool ReadVault(Sealed& sealed, Quiet quiet) {
  const bool loud = quiet == Quiet::kNo;
  UniqueFd fd(open(kVaultPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (loud) LogWrite(LOG_CRIT, "unable to load the Vault (open), %s", std::strerror(errno));
    return false;
  }
  bool ok = false;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    // no log line: the status of an open descriptor fails only on a broken system
  } else if (!S_ISREG(st.st_mode)) {
    if (loud) LogWrite(LOG_CRIT, "invalid Vault: !S_ISREG");
  } else if (st.st_size != static_cast<off_t>(kVaultFileSize)) {
    if (loud) LogWrite(LOG_CRIT, "invalid Vault: st_size");
  } else {
    std::size_t got = 0;
    while (got < sealed.size()) {
      const ssize_t n = read(fd.get(), sealed.data() + got, sealed.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ok = got == sealed.size();
    if (!ok) LogWrite(LOG_ERR, "unable to read the Vault");
  }
  if (!CloseChecked(fd)) LogWrite(LOG_CRIT, "unable to load the Vault (close), %s", std::strerror(errno));
  return ok;
}

// Creates a new file "Sone.9.XXXXXX" in dir for writing, mode 0400, never through an existing
// name or link. Its name goes to *name.
UniqueFd CreateTemporary(int dir, std::string* name) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = std::string(kVaultName) + ".";
    for (int i = 0; i < 6; ++i) *name += kChars[randombytes_uniform(sizeof kChars - 1)];
    UniqueFd fd(openat(dir, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_SYNC | O_CLOEXEC, 0400));
    if (fd || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return UniqueFd();
}

// Replaces the vault file with sealed: a new file beside it, written and synced, renamed over
// it, and the directory synced. Any failure before the rename leaves the old file as it was and
// removes the new one.
bool ReplaceVault(const Sealed& sealed) {
  UniqueFd dir(open(kVaultDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    LogWrite(LOG_CRIT, "unable to flush the Vault (open), %s", std::strerror(errno));
    return false;
  }
  std::string name;
  UniqueFd fd = CreateTemporary(dir.get(), &name);
  if (!fd) {
    LogWrite(LOG_CRIT, "unable to flush the Vault (open), %s", std::strerror(errno));
    return false;
  }
  bool ok = false;
  if (!oxn::WriteAll(fd.get(), sealed.data(), sealed.size())) {
    LogWrite(LOG_CRIT, "unable to flush the Vault (write), %s", std::strerror(errno));
  } else if (fsync(fd.get()) != 0) {
    LogWrite(LOG_CRIT, "unable to flush the Vault (fsync), %s", std::strerror(errno));
  } else if (!CloseChecked(fd)) {
    LogWrite(LOG_CRIT, "unable to flush the Vault (close), %s", std::strerror(errno));
  } else if (renameat(dir.get(), name.c_str(), dir.get(), kVaultName) != 0) {
    LogWrite(LOG_CRIT, "unable to flush the Vault (rename), %s", std::strerror(errno));
  } else {
    ok = true;
  }
  if (!ok) {
    fd.reset();
    (void)unlinkat(dir.get(), name.c_str(), 0);
    return false;
  }
  // The new vault is in place; it is durable only once the directory entry is on the disk.
  if (fsync(dir.get()) != 0) {
    LogWrite(LOG_CRIT, "unable to flush the Vault (fsync), %s", std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

bool VaultIsNew() {
  if (sodium_init() < 0) return false;
  SecureBytes key(kKeySize), nonce(kNonceSize);
  if (!key.valid() || !nonce.valid() || !oxn::vault::DeriveKey(false, key.span().first<kKeySize>())) {
    LogWrite(LOG_ERR, "fail to get key");
    return false;
  }
  if (!oxn::vault::DeriveNonce(nonce.span().first<kNonceSize>())) {
    LogWrite(LOG_ERR, "fail to get nonce");
    return false;
  }
  Sealed sealed{};
  if (!ReadVault(sealed, Quiet::kYes)) return false;
  SecureBytes plain(kVaultPlainSize);
  return plain.valid() &&
         crypto_secretbox_open_easy(plain.data(), sealed.data(), sealed.size(), nonce.data(), key.data()) == 0;
}

bool VaultLoadLegacy(unsigned char* plain, std::size_t size) {
  if (plain == nullptr || size != kVaultPlainSize || sodium_init() < 0) return false;
  SecureBytes key(kKeySize), nonce(kNonceSize);
  if (!key.valid() || !nonce.valid() || !oxn::vault::DeriveKey(true, key.span().first<kKeySize>())) {
    LogWrite(LOG_ERR, "fail to get legacy key");
    return false;
  }
  if (!oxn::vault::DeriveNonce(nonce.span().first<kNonceSize>())) {
    LogWrite(LOG_ERR, "fail to get nonce");
    return false;
  }
  Sealed sealed{};
  if (!ReadVault(sealed, Quiet::kNo)) return false;
  if (crypto_secretbox_open_easy(plain, sealed.data(), sealed.size(), nonce.data(), key.data()) != 0) {
    LogWrite(LOG_ERR, "fail to decrypt vault");
    return false;
  }
  return true;
}

bool VaultFlush(const unsigned char* plain, std::size_t size) {
  if (plain == nullptr || size != kVaultPlainSize || sodium_init() < 0) return false;
  SecureBytes key(kKeySize), nonce(kNonceSize);
  if (!key.valid() || !nonce.valid() || !oxn::vault::DeriveKey(false, key.span().first<kKeySize>())) {
    LogWrite(LOG_ERR, "fail to get key");
    return false;
  }
  if (!oxn::vault::DeriveNonce(nonce.span().first<kNonceSize>())) {
    LogWrite(LOG_ERR, "fail to get nonce");
    return false;
  }
  Sealed sealed{};
  if (crypto_secretbox_easy(sealed.data(), plain, size, nonce.data(), key.data()) != 0) {
    LogWrite(LOG_CRIT, "unable to flush the Vault (encrypt)");
    return false;
  }
  return ReplaceVault(sealed);
}
