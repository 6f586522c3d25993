// The inputs of the device key, each checked against the reference derivation: the interface
// count and the hardware-address lines, the serial number with the cluster rules of models that
// support them, and the processor-information lines that the legacy key leaves out.
#include <sys/mount.h>

#include <cstdio>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/vault/vault_fixture.h"

namespace {

using namespace vault_test;

// Prefix joined to a file name to give a path, for example /proc/sys/kernel/nimb_serial.
constexpr char kKernel[] = "/proc/sys/kernel/";

void SetKernelFile(const std::string& name, const std::optional<std::string>& content) {
  const std::string path = kKernel + name;
  // Removing the file first means a nullopt case leaves no file at all, and no earlier case's
  // content survives. A failed ASSERT here returns only from this helper, not from the test.
  unlink(path.c_str());
  if (content) {
    ASSERT_TRUE(Spit(path, *content));
  }
}

// n distinct address lines.
std::string AddressLines(unsigned n) {
  std::string lines;
  char line[16];
  for (unsigned i = 0; i < n; ++i) {
    // Each line is 12 hexadecimal digits and a line break, and i makes every line distinct; for
    // example, i = 10 gives "00110000000a\n". The 16-byte buffer holds those 13 characters plus
    // the terminator.
    std::snprintf(line, sizeof line, "0011%08x\n", i);
    lines += line;
  }
  return lines;
}

// With a vault that the reference derivation sealed under the current key from the same
// inputs (when valid is true), the program must find it current; with invalid inputs it must
// fail to derive the current and the legacy key, and then neither write nor load.
void ExpectKey(sim::Sandbox& box, bool valid, const std::optional<std::string>& serial = std::nullopt) {
  const std::string plain = Plaintext(5);
  if (valid) PutVault(OracleSeal("current", plain, serial));
  // The counts are taken before acting because all cases share one sandbox and its log. Only the
  // records added by this call are compared.
  const size_t key_failures = Records(box, "fail to get key").size();
  ASSERT_TRUE(VaultOpen());
  // VaultIsNew must report true exactly when the inputs are valid and the vault was sealed under
  // the current key.
  EXPECT_EQ(VaultIsNew(), valid);
  if (!valid) {
    const size_t legacy_failures = Records(box, "fail to get legacy key").size();
    // With invalid inputs, neither a flush nor a legacy load may succeed.
    EXPECT_FALSE(VaultFlush(reinterpret_cast<const unsigned char*>(plain.data()), plain.size()));
    unsigned char loaded[kVaultPlainSize];
    EXPECT_FALSE(VaultLoadLegacy(loaded, sizeof loaded));
    const auto failures = Records(box, "fail to get key");
    // Two new "fail to get key" records are expected since the count taken before VaultOpen, and
    // the last must be that exact text at LOG_ERR. Exactly one new "fail to get legacy key" record
    // is also expected.
    ASSERT_EQ(failures.size(), key_failures + 2);
    EXPECT_EQ(failures.back().text, "fail to get key");
    EXPECT_EQ(failures.back().priority, LOG_ERR);
    EXPECT_EQ(Records(box, "fail to get legacy key").size(), legacy_failures + 1);
  }
  EXPECT_TRUE(VaultClose());
}

struct AddressCase {
  const char* name;
  std::optional<std::string> count;  // nullopt: no such file
  std::optional<std::string> lines;
  bool valid;
};

TEST(VaultInputs, InterfaceCountAndAddressLines) {
  SIM_REQUIRE_ROOT();
  // Valid counts run from 1 to 65535, with or without a line break, and only that many lines are
  // read. Each line read needs exactly 12 hexadecimal digits in either letter case, ending in a
  // line break. A count of 0 or 65536, a non-number, a negative or empty count, or a missing file
  // fails.
  const AddressCase cases[] = {
      {"one lowercase address", "1\n", "0011329a0b1c\n", true},
      {"both letter cases", "2\n", "0011329a0b1c\n0011329A0B1D\n", true},
      {"lines beyond the count are not read", "1\n", "0011329a0b1c\nnot an address\n", true},
      {"count without a line break", "2", "0011329a0b1c\n0011329a0b1d\n", true},
      {"65535 interfaces", "65535\n", AddressLines(65535), true},
      {"count 0", "0\n", "0011329a0b1c\n", false},
      {"count 65536", "65536\n", AddressLines(65536), false},
      {"count not a number", "two\n", "0011329a0b1c\n0011329a0b1d\n", false},
      {"count negative", "-1\n", "0011329a0b1c\n", false},
      {"count empty", "", "0011329a0b1c\n", false},
      {"no count file", std::nullopt, "0011329a0b1c\n", false},
      {"line of 11 digits", "1\n", "0011329a0b1\n", false},
      {"line of 13 digits", "1\n", "0011329a0b1c0\n", false},
      {"fewer lines than the count", "3\n", "0011329a0b1c\n0011329a0b1d\n", false},
      {"last line without a line break", "2\n", "0011329a0b1c\n0011329a0b1d", false},
      {"not a hexadecimal digit", "1\n", "0011329a0b1g\n", false},
      {"blank between digits", "1\n", "0011329a 0b1\n", false},
      {"no address file", "1\n", std::nullopt, false},
  };
  // One sandbox serves every case, and each iteration rewrites both kernel files.
  sim::RunInSandbox(Appliance(), [&](sim::Sandbox& box) {
    for (const AddressCase& c : cases) {
      SCOPED_TRACE(c.name);
      SetKernelFile("nimb_internal_netif_num", c.count);
      SetKernelFile("nimb_mac_addresses", c.lines);
      ExpectKey(box, c.valid);
    }
  });
}

TEST(VaultInputs, DeviceSerialNumber) {
  SIM_REQUIRE_ROOT();
  const struct {
    const char* name;
    std::optional<std::string> serial;
    bool valid;
  } cases[] = {
      {"with a line break", "2150ABC123456\n", true},
      {"without a line break", "2150ABC123456", true},
      {"only one line break removed", "2150ABC123456\n\n", true},
      {"longer than 35 bytes", "0123456789abcdefghijklmnopqrstuvwxyzABCDEF\n", true},
      {"no serial file", std::nullopt, false},
  };
  sim::RunInSandbox(Appliance(), [&](sim::Sandbox& box) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      SetKernelFile("nimb_serial", c.serial);
      ExpectKey(box, c.valid);
    }
  });
}

// Whether a high-availability cluster runs, as the status library reads it: its marker files.
void SetClusterRunning(bool running) {
  // Both markers are removed before one is created, so exactly one of them exists afterwards.
  unlink("/tmp/.ha.running");
  unlink("/tmp/.ha.not.running");
  ASSERT_TRUE(Spit(running ? "/tmp/.ha.running" : "/tmp/.ha.not.running", ""));
}

// The two serials differ, so the sealed key shows whether the cached or the configured serial was
// used.
constexpr char kClusterSerial[] = "2160HA0000042";
constexpr char kCachedSerial[] = "2160HA0000043";

// kDevice and kCluster name the serial the key is derived from. kNone means no key can be derived.
enum class Serial { kDevice, kCluster, kNone };

struct SerialCase {
  const char* name;
  const char* model;           // content of /etc.defaults/nimbinfo.conf
  bool cluster_running;
  std::optional<std::string> ha_conf;  // content of the cluster configuration
  // When cache_is_link is set, this text goes to the link's target rather than to /tmp/.ha.conf
  // itself.
  const char* cache;                   // content of its cache "/tmp/.ha.conf" or null
  bool cache_is_link;                  // the cache is a symbolic link to such a file
  Serial expected;
  const char* cluster_serial;          // the serial expected with Serial::kCluster
  bool fallback_logged;
};

TEST(VaultInputs, ClusterSerialRules) {
  SIM_REQUIRE_ROOT();
  const std::string ha_conf = std::string("host0=\"nodeA\"\nha_sn=\"") + kClusterSerial + "\"\n";
  const std::string cached_text = std::string("ha_sn=") + kCachedSerial + "\n";
  const char* cached = cached_text.c_str();
  // support_xa counts only as lowercase "yes". With a running cluster, the serial comes from a
  // regular cache file if present, or else from ha_sn in the configuration. A cache that is a
  // symbolic link is not used. A missing key or configuration falls back to the device serial and
  // logs the failure. Without a cluster, the device serial is used, unless dual head is also
  // supported, in which case no key is derived.
  const SerialCase cases[] = {
      {"model without support_xa", "unique=\"x\"\n", true, ha_conf, nullptr, false, Serial::kDevice, nullptr, false},
      {"support_xa in capitals", "support_xa=\"YES\"\n", true, ha_conf, nullptr, false, Serial::kDevice, nullptr,
       false},
      {"running cluster", "support_xa=\"yes\"\n", true, ha_conf, nullptr, false, Serial::kCluster, kClusterSerial,
       false},
      {"running cluster, dual head", "support_xa=\"yes\"\nsupport_dual_head=\"yes\"\n", true, ha_conf, nullptr, false,
       Serial::kCluster, kClusterSerial, false},
      {"running cluster, serial from the cache", "support_xa=\"yes\"\n", true, ha_conf, cached, false,
       Serial::kCluster, kCachedSerial, false},
      {"running cluster, cache that is a link", "support_xa=\"yes\"\n", true, ha_conf, cached, true,
       Serial::kCluster, kClusterSerial, false},
      {"running cluster without the key", "support_xa=\"yes\"\n", true, "host0=\"nodeA\"\n", nullptr, false,
       Serial::kDevice, nullptr, true},
      {"running cluster without configuration", "support_xa=\"yes\"\n", true, std::nullopt, nullptr, false,
       Serial::kDevice, nullptr, true},
      {"no cluster", "support_xa=\"yes\"\n", false, ha_conf, nullptr, false, Serial::kDevice, nullptr, false},
      {"no cluster, dual head", "support_xa=\"yes\"\nsupport_dual_head=\"yes\"\n", false, ha_conf, nullptr, false,
       Serial::kNone, nullptr, false},
      {"dual head without support_xa", "support_dual_head=\"yes\"\n", false, ha_conf, nullptr, false,
       Serial::kDevice, nullptr, false},
  };
  auto box = sim::Sandbox::Create(Appliance(), nullptr);
  ASSERT_NE(box, nullptr);
  for (const SerialCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A process of its own for each case: the dual-head flag is cached per process.
    sim::RunInSandbox(*box, [&] {
      // Clears the dual-head markers and cache files left by the previous case, so each case
      // starts from its own inputs alone.
      for (const char* marker : {"/tmp/.dualhead", "/tmp/.not.dualhead", "/tmp/.ha.conf", "/tmp/ha.conf.elsewhere"}) {
        unlink(marker);
      }
      if (c.cache != nullptr) {
        ASSERT_TRUE(Spit(c.cache_is_link ? "/tmp/ha.conf.elsewhere" : "/tmp/.ha.conf", c.cache));
        if (c.cache_is_link) {
          // The link's target holds the cached serial, yet the expected serial is the configured
          // one. This shows the link is not read as the cache.
          ASSERT_EQ(symlink("/tmp/ha.conf.elsewhere", "/tmp/.ha.conf"), 0);
        }
      }
      ASSERT_TRUE(Spit("/etc.defaults/nimbinfo.conf", c.model));
      SetClusterRunning(c.cluster_running);
      unlink("/usr/nimb/etc/packages/TwinGuard/ha.conf");
      if (c.ha_conf) {
        std::filesystem::create_directories("/usr/nimb/etc/packages/TwinGuard");
        ASSERT_TRUE(Spit("/usr/nimb/etc/packages/TwinGuard/ha.conf", *c.ha_conf));
      }
      // As in ExpectKey, only fallback records added during this case are counted.
      const size_t fallbacks = Records(*box, "Failed to get HA serial number from conf.").size();
      ExpectKey(*box, c.expected != Serial::kNone,
                c.expected == Serial::kCluster ? std::optional<std::string>(c.cluster_serial) : std::nullopt);
      const auto records = Records(*box, "Failed to get HA serial number from conf.");
      EXPECT_EQ(records.size() > fallbacks, c.fallback_logged);
      if (c.fallback_logged && !records.empty()) {
        // The fallback record must carry the error prefix and the source location before its
        // message.
        EXPECT_TRUE(records.back().text.starts_with("[HA-ERROR] vault_key.cpp:")) << records.back().text;
      }
    });
  }
}

// Replaces what "/proc/cpuinfo" shows inside the appliance.
void SetCpuinfo(const std::string& content) {
  // Each call bind-mounts another file over the path, so all earlier mounts are removed first to
  // avoid stacking them.
  while (umount2("/proc/cpuinfo", 0) == 0) {
  }
  ASSERT_TRUE(Spit("/tmp/cpuinfo", content));
  ASSERT_EQ(mount("/tmp/cpuinfo", "/proc/cpuinfo", nullptr, MS_BIND, nullptr), 0);
}

// Describes two processors whose clock-speed and bogomips lines vary. The default label has two
// tabs, and a caller may change the label or the model name.
std::string Cpuinfo(const std::string& mhz, const std::string& bogomips, const std::string& mhz_label = "cpu MHz\t\t",
                    const std::string& model = "Intel(R) Xeon(R) Processor") {
  std::string text;
  for (int cpu = 0; cpu < 2; ++cpu) {
    text += "processor\t: " + std::to_string(cpu) + "\nvendor_id\t: GenuineIntel\ncpu family\t: 6\n";
    text += "model name\t: " + model + "\n" + mhz_label + ": " + mhz + "\ncache size\t: 16384 KB\n";
    text += "flags\t\t: fpu vme de pse tsc msr pae\nbogomips\t: " + bogomips + "\naddress sizes\t: 46 bits\n\n";
  }
  return text;
}

TEST(VaultInputs, LegacyKeyIgnoresClockSpeedAndBogomips) {
  SIM_REQUIRE_ROOT();
  const struct {
    const char* name;
    std::string cpuinfo;
    bool loads;
  } cases[] = {
      {"the same lines", Cpuinfo("2100.000", "4200.00"), true},
      {"other clock speed and bogomips", Cpuinfo("3399.871", "6800.17"), true},
      {"clock line with one tab is not left out", Cpuinfo("2100.000", "4200.00", "cpu MHz\t"), false},
      {"another model name", Cpuinfo("2100.000", "4200.00", "cpu MHz\t\t", "Intel(R) Xeon(R) Gold"), false},
  };
  sim::RunInSandbox(Appliance(), [&](sim::Sandbox& box) {
    SetCpuinfo(Cpuinfo("2100.000", "4200.00"));
    const std::string plain = Plaintext(6);
    PutVault(OracleSeal("legacy", plain));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      SetCpuinfo(c.cpuinfo);
      // Counted before each case so that a failing case must add exactly one decrypt failure.
      const size_t decrypt_failures = Records(box, "fail to decrypt vault").size();
      ASSERT_TRUE(VaultOpen());
      std::string loaded(kVaultPlainSize, '\0');
      EXPECT_EQ(VaultLoadLegacy(reinterpret_cast<unsigned char*>(loaded.data()), loaded.size()), c.loads);
      EXPECT_TRUE(VaultClose());
      if (c.loads) {
        EXPECT_EQ(loaded, plain);
      } else {
        EXPECT_EQ(Records(box, "fail to decrypt vault").size(), decrypt_failures + 1);
      }
    }
  });
}

}  // namespace
