// The decompression child's threads: how many and with how much memory, picked from the online
// CPUs and the available memory; the command that carries them; and archives of one block, of
// many blocks and with blocks larger than the limit decoding byte for byte on appliances whose
// CPU count and memory the test sets (bind mounts over the kernel's files inside the sandbox).
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/install/install_fixture.h"
#include "updater/driver_state.h"
#include "updater/install/install.h"

namespace install_test {
namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

TEST(XzDecoder, ThreadsFollowTheCpusAndTheLimitIsAQuarterOfTheAvailableMemory) {
  struct Case {
    long cpus;
    std::optional<std::uint64_t> availableKiB;
    oxn::XzDecoder expected;
  };
  const Case cases[] = {
      {1, 8 << 20, {1, 1024 * kMiB}},
      {2, 8 << 20, {2, 1024 * kMiB}},
      {4, 8 << 20, {4, 1024 * kMiB}},
      {8, 8 << 20, {4, 1024 * kMiB}},  // at most 4 threads
      {0, 8 << 20, {1, 1024 * kMiB}},  // unknown: one
      {-1, 8 << 20, {1, 1024 * kMiB}},
      // The memory: a quarter of what is available, between 32 MiB and 1 GiB.
      {2, 200 << 10, {2, 50 * kMiB}},
      {2, 4 << 20, {2, 1024 * kMiB}},
      {2, (4 << 20) - 4, {2, 1024 * kMiB - 1024}},
      {2, 128 << 10, {2, 32 * kMiB}},
      {2, (128 << 10) - 4, {2, 32 * kMiB}},  // the floor
      {2, 0, {2, 32 * kMiB}},
      {2, std::nullopt, {2, 32 * kMiB}},     // the kernel does not say
      {2, UINT64_MAX, {2, 1024 * kMiB}},     // no overflow on the way to bytes
      {2, UINT64_MAX / 1024 + 1, {2, 1024 * kMiB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("cpus " + std::to_string(c.cpus) + ", available KiB " +
                 (c.availableKiB ? std::to_string(*c.availableKiB) : "unknown"));
    const oxn::XzDecoder d = oxn::PickXzDecoder(c.cpus, c.availableKiB);
    EXPECT_EQ(d.threads, c.expected.threads);
    EXPECT_EQ(d.memlimitBytes, c.expected.memlimitBytes);
  }
}

TEST(XzDecoder, CommandNamesThreadsAndLimitOnlyForMoreThanOneThread) {
  EXPECT_EQ(oxn::XzDecompressCommand({1, 1024 * kMiB}, "/volume1/upd@te/hda1.tgz", "/volume1/NimbUpgrade.tar"),
            "/usr/bin/xz -cd '/volume1/upd@te/hda1.tgz' > '/volume1/NimbUpgrade.tar'");
  EXPECT_EQ(oxn::XzDecompressCommand({3, 50 * kMiB}, "/v/it's", "/v/$(x) out"),
            "/usr/bin/xz -T3 --memlimit-mt-decompress=52428800 -cd '/v/it'\\''s' > '/v/$(x) out'");
}

// /proc/meminfo as the kernel writes it, with MemAvailable when given.
std::string MemInfo(std::optional<std::uint64_t> availableKiB) {
  std::string text = "MemTotal:       65536000 kB\nMemFree:         1000000 kB\n";
  if (availableKiB) text += "MemAvailable:   " + std::to_string(*availableKiB) + " kB\n";
  return text + "Buffers:          100000 kB\nCached:          2000000 kB\n";
}

// Inside the sandbox: the kernel's view of the CPUs and the memory replaced by these texts
// for as long as the object lives (bind mounts in the sandbox's own mount namespace).
class FakeMachine {
 public:
  FakeMachine(const std::string& online, const std::string& meminfo) {
    Over("/sys/devices/system/cpu/online", "/tmp/fake.online", online);
    Over("/proc/meminfo", "/tmp/fake.meminfo", meminfo);
  }
  ~FakeMachine() {
    for (const std::string& target : mounted_) EXPECT_EQ(umount2(target.c_str(), MNT_DETACH), 0) << target;
  }
  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;

 private:
  void Over(const std::string& target, const std::string& source, const std::string& content) {
    ASSERT_TRUE(cksum_test::WriteFile(source, content));
    ASSERT_EQ(mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << target;
    mounted_.push_back(target);
  }
  std::vector<std::string> mounted_;
};

// The driver's state as the copy stage sees it with -x.
void EnterCopyStage(std::int64_t extractKiB) {
  oxn::UpdaterState& st = oxn::State();
  st.updateDir = kUpdateDir;
  st.targetVolume = "/volume1";
  st.forceDecompress = true;
  st.patch.extractsize = extractKiB;
  ASSERT_EQ(chdir(kUpdateDir.c_str()), 0);
}

sim::Scenario QuickChecksumAppliance(std::uint64_t volumeBytes) {
  sim::Scenario s = InstallAppliance();
  SetChecksumTool(s, sim::Stub{"/usr/bin/cksum", {0, "1234567890 4194304 NimbUpgrade.tar\n", ""}, {}, ""});
  s.volumes = {{"/volume1", volumeBytes}};
  return s;
}

// On appliances of 1, 2 and 8 CPUs with little and much memory, and with an xz older than the
// threaded decoder: the command that ran, and the archive decoded byte for byte, of one block
// and of many.
TEST(InstallThreads, DecoderFollowsTheAppliancesCpusMemoryAndXz) {
  SIM_REQUIRE_ROOT();
  const std::string content = SystemContent(3 << 20);
  std::string error;
  auto box = sim::Sandbox::Create(QuickChecksumAppliance(64 * kMiB), &error);
  ASSERT_TRUE(box) << error;
  WrapXz(*box);
  MakeXz(*box, "/volume1/one.xz", content, kOneBlock);
  MakeXz(*box, "/volume1/multi.xz", content, kMultiBlock);

  struct Case {
    const char* online;  // /sys/devices/system/cpu/online, without its line feed
    std::optional<std::uint64_t> availableKiB;
    const char* xzVersion;  // what "xz --robot --version" says; nullptr: the real xz
    const char* options;    // expected before "-cd"
  };
  const Case cases[] = {
      {"0", 64ull << 20, nullptr, ""},
      {"0", 200 << 10, nullptr, ""},
      {"0-1", 200 << 10, nullptr, "-T2 --memlimit-mt-decompress=52428800 "},
      {"0-1", 64ull << 20, nullptr, "-T2 --memlimit-mt-decompress=1073741824 "},
      {"0-7", 200 << 10, nullptr, "-T4 --memlimit-mt-decompress=52428800 "},
      {"0-7", 64ull << 20, nullptr, "-T4 --memlimit-mt-decompress=1073741824 "},
      {"0-7", std::nullopt, nullptr, "-T4 --memlimit-mt-decompress=33554432 "},
      {"0-7", 64ull << 20, "XZ_VERSION=50020052\nLIBLZMA_VERSION=50020052\n", ""},  // 5.2.5
      {"0-7", 64ull << 20, "XZ_VERSION=50039991\nLIBLZMA_VERSION=50039991\n", ""},  // 5.3.999 beta
      {"0-7", 64ull << 20, "no version here\n", ""},
  };
  sim::RunInSandbox(*box, [&] {
    const std::string archive = kUpdateDir + "/hda1.tgz";
    for (const Case& c : cases) {
      for (const char* layout : {"one", "multi"}) {
        SCOPED_TRACE(std::string(layout) + " block(s); online " + c.online + " available KiB " +
                     (c.availableKiB ? std::to_string(*c.availableKiB) : "unknown") +
                     (c.xzVersion ? std::string("; xz says ") + c.xzVersion : ""));
        unlink(kXzCalls.c_str());
        unlink(kXzFakeVersion.c_str());
        if (c.xzVersion) {
          ASSERT_TRUE(cksum_test::WriteFile(kXzFakeVersion, c.xzVersion));
        }
        ASSERT_EQ(link(("/volume1/" + std::string(layout) + ".xz").c_str(), archive.c_str()), 0);
        {
          const FakeMachine machine(std::string(c.online) + "\n", MemInfo(c.availableKiB));
          EnterCopyStage(static_cast<std::int64_t>(content.size() >> 10));
          EXPECT_EQ(UPDTInstallSystemArchive(), 0);
        }
        EXPECT_EQ(cksum_test::ReadFile("/volume1/NimbUpgrade.tar"), content);
        // The shell has taken the redirection: the recorded arguments end with the archive.
        EXPECT_EQ(XzDecompressCalls(*box), std::vector<std::string>{std::string(c.options) + "-cd " + archive});
        unlink(archive.c_str());
        unlink("/volume1/NimbUpgrade.tar");
        unlink("/volume1/checksum.nimb");
      }
    }
  });
}

// Blocks whose decoding alone needs more than the limit (a 48 MiB dictionary and 40 MiB of
// output against 32 MiB): the threaded decoder leaves them to the single-threaded one, in the
// memory that takes, instead of refusing the archive.
TEST(InstallThreads, BlocksLargerThanTheMemoryLimitStillDecode) {
  SIM_REQUIRE_ROOT();
  constexpr std::uint64_t kBytes = 80 * kMiB, kBlock = 40 * kMiB;
  std::string error;
  auto box = sim::Sandbox::Create(QuickChecksumAppliance(200 * kMiB), &error);
  ASSERT_TRUE(box) << error;
  WrapXz(*box);
  std::string xz_error;
  const auto xz = oxn::archive::XzCompress(std::string(kBytes, '\0'), {kBlock, 2, 0, 48 << 20}, &xz_error);
  ASSERT_TRUE(xz) << xz_error;
  ASSERT_TRUE(box->WriteFile(kUpdateDir + "/hda1.tgz", *xz));
  // Two blocks with their sizes recorded, each needing the 48 MiB dictionary to decode.
  const XzBlock big{"cu", "--lzma2=dict=48MiB"};
  EXPECT_EQ(XzBlocks(*box, kUpdateDir + "/hda1.tgz"), (std::vector<XzBlock>{big, big}));
  sim::RunInSandbox(*box, [&] {
    const FakeMachine machine("0-1\n", MemInfo(std::nullopt));  // the 32 MiB floor
    EnterCopyStage(static_cast<std::int64_t>(kBytes >> 10));
    EXPECT_EQ(UPDTInstallSystemArchive(), 0);
  });
  EXPECT_EQ(XzDecompressCalls(*box),
            std::vector<std::string>{"-T2 --memlimit-mt-decompress=33554432 -cd " + kUpdateDir + "/hda1.tgz"});
  const auto same = box->Run({"/bin/sh", "-c",
                              "head -c " + std::to_string(kBytes) + " /dev/zero | cmp - /volume1/NimbUpgrade.tar"});
  EXPECT_EQ(same.status, 0) << same.out << same.err;
}

}  // namespace
}  // namespace install_test
