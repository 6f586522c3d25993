// Inside the vault: memory for secrets and the device-key derivations shared by the vault
// file operations.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace oxn::vault {

inline constexpr std::size_t kDigestSize = 16;
inline constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;      // 32
inline constexpr std::size_t kNonceSize = crypto_secretbox_NONCEBYTES;  // 24
inline constexpr std::size_t kBrandSize = 48;  // cpuid leaves 0x80000002-0x80000004

// Bytes from sodium_malloc (guarded, wiped by sodium_free when released). Holds key material,
// nonces, plaintext and hardware addresses. valid() is false when the allocation failed.
class SecureBytes {
 public:
  explicit SecureBytes(std::size_t size) : data_(Allocate(size)), size_(data_ != nullptr ? size : 0) {}
  ~SecureBytes() { sodium_free(data_); }
  SecureBytes(const SecureBytes&) = delete;
  SecureBytes& operator=(const SecureBytes&) = delete;

  [[nodiscard]] bool valid() const { return data_ != nullptr; }
  [[nodiscard]] unsigned char* data() { return data_; }
  [[nodiscard]] const unsigned char* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::span<unsigned char> span() { return {data_, size_}; }

 private:
  // The library must be initialised before its allocator is used (repeated calls are cheap).
  static unsigned char* Allocate(std::size_t size) {
    return sodium_init() < 0 ? nullptr : static_cast<unsigned char*>(sodium_malloc(size));
  }

  unsigned char* data_;
  std::size_t size_;
};

// Digest of a processor identification: the signature (cpuid leaf 1, EAX) as 4 bytes
// little-endian, then the brand string (the leaves' registers EAX, EBX, ECX, EDX in order) up to
// its first NUL. out must be 16 to 64 bytes.
[[nodiscard]] bool ProcessorDigestOf(std::uint32_t signature, std::span<const unsigned char, kBrandSize> brand,
                                     std::span<unsigned char> out);
// The internal interface count text: one unsigned decimal number, trailing line feeds, blanks
// and tabs allowed; anything else counts as 0.
[[nodiscard]] std::uint64_t ParseNetifCount(std::string_view text);
// One hardware-address line of 13 bytes: exactly twelve hexadecimal digits (either letter case)
// and a line break, into the 6 bytes of mac. False when the line is not of that form.
[[nodiscard]] bool ParseMacLine(const unsigned char* line, unsigned char* mac);
// Digest of the processor-information text: every line with its line break, except those that
// contain "cpu MHz\t\t:" or "bogomips\t:". out must be 16 to 64 bytes.
[[nodiscard]] bool CpuinfoDigestOf(std::string_view text, std::span<unsigned char> out);

// The 32-byte vault key: current (processor identification) or legacy ("/proc/cpuinfo").
// False when an input cannot be read or is invalid.
[[nodiscard]] bool DeriveKey(bool legacy, std::span<unsigned char, kKeySize> key);
// The 24-byte vault nonce (a digest of the serial number).
[[nodiscard]] bool DeriveNonce(std::span<unsigned char, kNonceSize> nonce);

}  // namespace oxn::vault
