// Shared pieces of the vault tests: an appliance with the kernel files that key the vault and
// a second boot partition, the reference derivation (oracle.py, run inside the appliance with
// its root as input), and small helpers to place and inspect the vault file.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/core/bootlock/boot_lock.h"
#include "sim/sandbox.h"
#include "vault/vault.h"

namespace vault_test {

inline constexpr char kSerial[] = "2150ABC123456";
// The oracle is copied into every appliance: the source tree may lie where the appliance does
// not show the host (under /tmp, say).
inline constexpr char kOracleSource[] = OXN_SOURCE_DIR "/tests/vault/oracle.py";
inline constexpr char kOracle[] = "/usr/local/lib/oxn-test/oracle.py";
inline constexpr char kPython[] = "/usr/bin/python3";

// The packages' copies of the certificate library that a re-key removes.
inline const std::vector<std::string> kStaleLibraries = {
    "/var/packages/Harbora/target/lib/libnimbpki.so",        "/var/packages/Harbora/target/lib/libnimbpki.so.6",
    "/var/packages/Hypervale/target/lib/libnimbpki.so",      "/var/packages/Hypervale/target/lib/libnimbpki.so.6",
    "/var/packages/PostHub-Server/target/lib/libnimbpki.so", "/var/packages/PostHub-Server/target/lib/libnimbpki.so.6",
    "/var/packages/BriskServer/target/lib/libnimbpki.so",    "/var/packages/BriskServer/target/lib/libnimbpki.so.6",
};
// A library of the same package that is not one of them.
inline constexpr char kOtherLibrary[] = "/var/packages/Harbora/target/lib/libnimbpki.so.7";

inline std::optional<std::string> Slurp(const std::string& path);

inline void AddOracle(sim::Scenario& s) {
  const auto oracle = Slurp(kOracleSource);
  EXPECT_TRUE(oracle.has_value()) << kOracleSource;
  s.files[kOracle] = oracle.value_or("");
}

inline sim::Scenario Appliance() {
  sim::Scenario s;
  AddOracle(s);
  s.kernel["nimb_install_flag"] = "0";
  s.kernel["nimb_serial"] = std::string(kSerial) + "\n";
  s.kernel["nimb_internal_netif_num"] = "2\n";
  s.kernel["nimb_mac_addresses"] = "0011329a0b1c\n0011329A0B1D\n";
  s.files["/etc.defaults/nimbinfo.conf"] = "unique=\"oxn_x86_64\"\n";
  for (const auto& lib : kStaleLibraries) s.files[lib] = "library\n";
  s.files[kOtherLibrary] = "library\n";
  sim::Disk boot2;
  boot2.dev_path = kBootDevice2;
  boot2.fs_type = "ext2";
  boot2.size_bytes = 2u << 20;
  boot2.files["/zImage"] = "kernel image\n";
  s.disks.push_back(boot2);
  return s;
}

// 496 bytes that use every byte value.
inline std::string Plaintext(unsigned seed = 1) {
  std::string p(kVaultPlainSize, '\0');
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>((i * 7 + seed * 13) & 0xff);
  return p;
}

inline std::optional<std::string> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Spit(const std::string& path, const std::string& content, mode_t mode = 0644) {
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return ::close(fd) == 0 && ok;
}

// Runs the oracle (inside the appliance: its root is "/"); the exit status, or -1.
inline int RunOracle(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kPython, kOracle, "/"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(kPython, raw.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

inline std::vector<std::string> SerialArgs(const std::optional<std::string>& serial) {
  if (!serial) return {};
  return {"--serial", *serial};
}

// The 512-byte vault that the reference derivation seals plain into ("current" or "legacy").
inline std::string OracleSeal(const std::string& kind, const std::string& plain,
                              const std::optional<std::string>& serial = std::nullopt) {
  EXPECT_TRUE(Spit("/tmp/oracle.in", plain));
  std::vector<std::string> args = SerialArgs(serial);
  args.insert(args.end(), {"seal", kind, "/tmp/oracle.in", "/tmp/oracle.out"});
  EXPECT_EQ(RunOracle(args), 0) << "oracle seal " << kind;
  const auto out = Slurp("/tmp/oracle.out");
  EXPECT_TRUE(out && out->size() == kVaultFileSize);
  return out.value_or("");
}

// The plaintext when the vault opens with the reference key of that kind.
inline std::optional<std::string> OracleOpen(const std::string& kind, const std::string& vault,
                                             const std::optional<std::string>& serial = std::nullopt) {
  EXPECT_TRUE(Spit("/tmp/oracle.in", vault));
  std::vector<std::string> args = SerialArgs(serial);
  args.insert(args.end(), {"open", kind, "/tmp/oracle.in", "/tmp/oracle.out"});
  const int status = RunOracle(args);
  EXPECT_TRUE(status == 0 || status == 1) << "oracle open " << kind << ": status " << status;
  if (status != 0) return std::nullopt;
  return Slurp("/tmp/oracle.out");
}

// Value of the boot semaphore, or -1 when the set does not exist.
inline int SemValue() {
  const int id = ::semget(kBootSemKey, 1, 0);
  return id < 0 ? -1 : ::semctl(id, 0, GETVAL);
}

inline bool IsMountPoint(const char* path) {
  struct stat a {}, b {};
  const std::string parent = std::string(path) + "/..";
  return ::stat(path, &a) == 0 && ::stat(parent.c_str(), &b) == 0 && a.st_dev != b.st_dev;
}

// A second mount of the boot partition, beside the one the code under test may hold at
// "/tmp/bootmnt", through which a test places or inspects the vault without the boot lock.
inline constexpr char kPeekDir[] = "/tmp/bootpeek";
inline constexpr char kPeekVault[] = "/tmp/bootpeek/Sone.9";

template <typename Fn>
void WithBootPartition(Fn fn) {
  ::mkdir(kPeekDir, 0755);
  ASSERT_EQ(::mount(kBootDevice2, kPeekDir, "ext2", 0, nullptr), 0) << "mount the boot partition";
  fn();
  ASSERT_EQ(::umount(kPeekDir), 0);
}

inline void PutVault(const std::string& content, mode_t mode = 0400) {
  WithBootPartition([&] { ASSERT_TRUE(Spit(kPeekVault, content, mode)); });
}

struct VaultState {
  std::optional<std::string> content;
  mode_t mode = 0;
  ino_t inode = 0;
  std::vector<std::string> names;  // every name in the partition's root directory, sorted
};

inline VaultState ReadVaultState() {
  VaultState state;
  WithBootPartition([&] {
    struct stat st {};
    if (::lstat(kPeekVault, &st) == 0) {
      state.mode = st.st_mode;
      state.inode = st.st_ino;
      if (S_ISREG(st.st_mode)) state.content = Slurp(kPeekVault);
    }
    for (const auto& entry : std::filesystem::directory_iterator(kPeekDir)) {
      state.names.push_back(entry.path().filename().string());
    }
    std::sort(state.names.begin(), state.names.end());
  });
  return state;
}

inline const std::vector<std::string> kCleanPartition = {"Sone.9", "lost+found", "zImage"};

// Every syslog record whose text contains needle, with its priority.
inline std::vector<sim::SyslogRecord> Records(sim::Sandbox& box, const std::string& needle) {
  std::vector<sim::SyslogRecord> found;
  for (const auto& r : box.Syslog()) {
    if (r.text.find(needle) != std::string::npos) found.push_back(r);
  }
  return found;
}

inline bool Logged(sim::Sandbox& box, const std::string& needle) { return !Records(box, needle).empty(); }

inline int LibrariesPresent() {
  return static_cast<int>(std::count_if(kStaleLibraries.begin(), kStaleLibraries.end(),
                                        [](const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }));
}

}  // namespace vault_test
