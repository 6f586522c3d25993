// Device-key derivations of the vault: the serial number (with the cluster rules of models
// that support them), the internal hardware addresses, the processor identification, the
// filtered processor-information file of the legacy key, and the BLAKE2b digests over them.
#include <cpuid.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/core/conf/conf.h"
#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "lib/core/posix/fd.h"
#include "lib/ha/ha.h"
#include "vault/vault_internal.h"

namespace oxn::vault {
namespace {

constexpr const char* kSerialPath = "/proc/sys/kernel/nimb_serial";
constexpr const char* kNetifCountPath = "/proc/sys/kernel/nimb_internal_netif_num";
constexpr const char* kMacPath = "/proc/sys/kernel/nimb_mac_addresses";
constexpr const char* kCpuinfoPath = "/proc/cpuinfo";
constexpr const char* kModelPath = "/etc.defaults/nimbinfo.conf";

constexpr std::size_t kSerialBufSize = 36;  // serial text of at most 35 bytes and its NUL
constexpr std::uint64_t kMaxNetifCount = 65535;
constexpr std::size_t kMacLineSize = 13;  // twelve hexadecimal digits and a line break
constexpr std::size_t kMacSize = 6;

// A BLAKE2b digest (no key) fed in steps; its state lives in secure memory.
class Digest {
 public:
  explicit Digest(std::size_t out_size) : state_(sizeof(crypto_generichash_state)), out_size_(out_size) {
    static_assert(sizeof(crypto_generichash_state) % alignof(crypto_generichash_state) == 0,
                  "sodium_malloc aligns only sizes that are multiples of the alignment");
    ok_ = state_.valid() && out_size >= crypto_generichash_BYTES_MIN && out_size <= crypto_generichash_BYTES_MAX &&
          crypto_generichash_init(State(), nullptr, 0, out_size) == 0;
  }

  void Update(const void* data, std::size_t size) {
    if (ok_ && crypto_generichash_update(State(), static_cast<const unsigned char*>(data), size) != 0) ok_ = false;
  }

  // Writes the digest; false when any step failed or out does not have the output length.
  [[nodiscard]] bool Final(std::span<unsigned char> out) {
    if (!ok_ || out.size() != out_size_) return false;
    ok_ = false;
    return crypto_generichash_final(State(), out.data(), out.size()) == 0;
  }

 private:
  crypto_generichash_state* State() { return reinterpret_cast<crypto_generichash_state*>(state_.data()); }

  SecureBytes state_;
  std::size_t out_size_;
  bool ok_ = false;
};

// Reads up to size bytes of the file into buf; the number read, or -1.
ssize_t ReadUpTo(int fd, unsigned char* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// The device serial: the kernel file's text (at most 35 bytes), one trailing line break removed.
bool ReadDeviceSerial(SecureBytes& serial, std::size_t* length) {
  UniqueFd fd(open(kSerialPath, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  const ssize_t got = ReadUpTo(fd.get(), serial.data(), kSerialBufSize - 1);
  if (got < 0) return false;
  char* text = reinterpret_cast<char*>(serial.data());
  text[got] = '\0';
  std::size_t len = std::strlen(text);
  if (len > 0 && text[len - 1] == '\n') text[--len] = '\0';
  *length = len;
  return true;
}

// The cluster's serial number, item "ha_sn" of the cluster configuration.
bool ReadClusterSerial(SecureBytes& serial, std::size_t* length) {
  char* text = reinterpret_cast<char*>(serial.data());
  if (HAConfGet(HA_CONF_HA_SN, 0, text, static_cast<int>(kSerialBufSize)) != 0) return false;
  *length = std::strlen(text);
  return true;
}

// The serial number that keys the vault. On a model with "support_xa" exactly "yes", a running
// cluster's serial number replaces the device's, and a dual-controller unit without a running
// cluster has none.
bool ReadSerial(SecureBytes& serial, std::size_t* length) {
  if (!serial.valid() || serial.size() < kSerialBufSize) return false;
  char xa[255] = {};
  if (NLIBCFileGetKeyValue(kModelPath, "support_xa", xa, sizeof xa, 0) > 0 && std::strcmp(xa, "yes") == 0) {
    if (HAIsRunning() == 1) {
      if (ReadClusterSerial(serial, length)) return true;
      HA_LOG_ERR("Failed to get HA serial number from conf.");
    } else if (NLIBCConfSupportDualHead() == 1) {
      return false;
    }
  }
  return ReadDeviceSerial(serial, length);
}

bool SerialDigest(std::span<unsigned char> out) {
  SecureBytes serial(kSerialBufSize);
  std::size_t length = 0;
  if (!ReadSerial(serial, &length)) return false;
  Digest digest(out.size());
  digest.Update(serial.data(), length);
  return digest.Final(out);
}

// The internal interface count: one unsigned decimal number; anything else counts as 0.
std::uint64_t ReadNetifCount() {
  UniqueFd fd(open(kNetifCountPath, O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  unsigned char buf[32];
  const ssize_t got = ReadUpTo(fd.get(), buf, sizeof buf);
  if (got <= 0 || static_cast<std::size_t>(got) == sizeof buf) return 0;
  return ParseNetifCount(std::string_view(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(got)));
}

// Digest of the internal interfaces' hardware addresses, 6 bytes each, in file order. Exactly
// as many lines are read as the interface count says; every one must be a valid address line.
bool HwAddrDigest(std::span<unsigned char> out) {
  const std::uint64_t count = ReadNetifCount();
  if (count < 1 || count > kMaxNetifCount) return false;
  SecureBytes lines(count * kMacLineSize);
  SecureBytes macs(count * kMacSize);
  if (!lines.valid() || !macs.valid()) return false;
  UniqueFd fd(open(kMacPath, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  // Valid lines are all of the same length, so reading count lines is reading this many bytes.
  if (ReadUpTo(fd.get(), lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!ParseMacLine(lines.data() + i * kMacLineSize, macs.data() + i * kMacSize)) return false;
  }
  Digest digest(out.size());
  digest.Update(macs.data(), macs.size());
  return digest.Final(out);
}

// The processor identification of this machine, digested as ProcessorDigestOf says.
bool ProcessorDigest(std::span<unsigned char> out) {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  std::array<unsigned char, kBrandSize> brand{};
  if (static_cast<unsigned>(__get_cpuid_max(0x80000000u, nullptr)) >= 0x80000004u) {
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
      unsigned regs[4] = {};
      __get_cpuid(0x80000002u + leaf, &regs[0], &regs[1], &regs[2], &regs[3]);
      for (unsigned r = 0; r < 4; ++r) {
        for (unsigned b = 0; b < 4; ++b) brand[leaf * 16 + r * 4 + b] = static_cast<unsigned char>(regs[r] >> (8 * b));
      }
    }
  }
  return ProcessorDigestOf(eax, brand, out);
}

// Digest of "/proc/cpuinfo", every line with its line break, except the clock-speed and bogomips
// lines (their values change while the system runs).
bool CpuinfoDigest(std::span<unsigned char> out) {
  UniqueFd fd(open(kCpuinfoPath, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return CpuinfoDigestOf(text, out);
}

}  // namespace

// The internal interface count: one unsigned decimal number; anything else counts as 0.
std::uint64_t ParseNetifCount(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::uint64_t count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return count;
}

namespace {

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseMacLine(const unsigned char* line, unsigned char* mac) {
  if (line[kMacLineSize - 1] != '\n') return false;
  for (std::size_t i = 0; i < kMacSize; ++i) {
    const int high = HexValue(line[2 * i]);
    const int low = HexValue(line[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    mac[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return true;
}

bool CpuinfoDigestOf(std::string_view text, std::span<unsigned char> out) {
  Digest digest(out.size());
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol == std::string_view::npos ? rest.size() : eol + 1);
    rest.remove_prefix(line.size());
    if (line.find("cpu MHz\t\t:") != std::string_view::npos || line.find("bogomips\t:") != std::string_view::npos) {
      continue;
    }
    digest.Update(line.data(), line.size());
  }
  return digest.Final(out);
}

bool ProcessorDigestOf(std::uint32_t signature, std::span<const unsigned char, kBrandSize> brand,
                       std::span<unsigned char> out) {
  unsigned char little_endian[4];
  for (unsigned i = 0; i < 4; ++i) little_endian[i] = static_cast<unsigned char>(signature >> (8 * i));
  Digest digest(out.size());
  digest.Update(little_endian, sizeof little_endian);
  digest.Update(brand.data(), strnlen(reinterpret_cast<const char*>(brand.data()), brand.size()));
  return digest.Final(out);
}

bool DeriveKey(bool legacy, std::span<unsigned char, kKeySize> key) {
  SecureBytes parts(3 * kDigestSize);
  if (!parts.valid()) return false;
  const std::span<unsigned char> all = parts.span();
  if (!SerialDigest(all.subspan(0, kDigestSize)) || !HwAddrDigest(all.subspan(kDigestSize, kDigestSize))) {
    return false;
  }
  const std::span<unsigned char> processor = all.subspan(2 * kDigestSize, kDigestSize);
  if (!(legacy ? CpuinfoDigest(processor) : ProcessorDigest(processor))) return false;
  Digest digest(key.size());
  digest.Update(parts.data(), parts.size());
  return digest.Final(key);
}

bool DeriveNonce(std::span<unsigned char, kNonceSize> nonce) {
  SecureBytes serial(kSerialBufSize);
  std::size_t length = 0;
  if (!ReadSerial(serial, &length)) return false;
  Digest digest(nonce.size());
  digest.Update(serial.data(), length);
  return digest.Final(nonce);
}

}  // namespace oxn::vault
