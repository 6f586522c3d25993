// Inside the vault: memory for secrets and the device-key derivations shared by the vault
// file operations.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <span>

namespace oxn::vault {

inline constexpr std::size_t kDigestSize = 16;
inline constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;      // 32
inline constexpr std::size_t kNonceSize = crypto_secretbox_NONCEBYTES;  // 24

// Bytes from sodium_malloc (guarded, wiped by sodium_free when released). Holds key material,
// nonces, plaintext and hardware addresses. valid() is false when the allocation failed.
class SecureBytes {
 public:
  explicit SecureBytes(std::size_t size) : data_(static_cast<unsigned char*>(sodium_malloc(size))),
                                           size_(data_ != nullptr ? size : 0) {}
  ~SecureBytes() { sodium_free(data_); }
  SecureBytes(const SecureBytes&) = delete;
  SecureBytes& operator=(const SecureBytes&) = delete;

  [[nodiscard]] bool valid() const { return data_ != nullptr; }
  [[nodiscard]] unsigned char* data() { return data_; }
  [[nodiscard]] const unsigned char* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::span<unsigned char> span() { return {data_, size_}; }

 private:
  unsigned char* data_;
  std::size_t size_;
};

// The 32-byte vault key: current (processor identification) or legacy ("/proc/cpuinfo").
// False when an input cannot be read or is invalid.
[[nodiscard]] bool DeriveKey(bool legacy, std::span<unsigned char, kKeySize> key);
// The 24-byte vault nonce (a digest of the serial number).
[[nodiscard]] bool DeriveNonce(std::span<unsigned char, kNonceSize> nonce);

}  // namespace oxn::vault
