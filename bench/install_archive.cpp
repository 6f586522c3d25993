// Installation of a system archive by decompression beside its floor: UPDTInstallSystemArchive
// (forced decompression: the xz child with the threads and memory limit it picks for this
// machine, the once-a-second progress records, the checksum line) against a bare
// single-threaded "/usr/bin/xz -cd ARCHIVE > FILE" through the shell into the same volume, in
// the same run and in alternating order.
//
// Archives (the benchmark's argument), made by the archive tool's compressor at level 6:
//   0  --install_mib=N (default 300) MiB in blocks of 8 MiB with their sizes recorded (the
//      layout create gives "hda1.tgz"), which the threaded decoder shares among its threads: the
//      goal is a ratio of 0.6 or less on a 2-core machine;
//   1  the same content in one block (the single-threaded encoder), which decodes as before: the
//      goal is a ratio within 2 % of 1;
//   2  1 MiB in one block, where the decompression is short and the overhead is mostly fixed
//      costs: a loop that slept out its one-second tick would show here.
// Counters: floor_ms and install_ms (mean per iteration), "ratio" (install over floor) and
// "overhead_ms" (install minus floor). Peak memory (maximum resident set size, KiB, from
// /usr/bin/time on a bare run of the same two commands after the timed ones): "floor_peak_kib"
// and "install_peak_kib"; "threads" is what the installation gave xz here.
// What the machine's cores give in parallel, measured in the same iterations for archive 0: two
// bare single-threaded decompressions at once ("pair_ms") beside one alone. "parallel_speedup"
// is 2 x floor / pair (2.0 on two independent cores; less where the virtual CPUs share a core
// or the host is busy), and "ratio_bound" its inverse, the best ratio that any decoder with two
// threads can reach here.
//
// It runs in an appliance sandbox (needs root): the installation uses the appliance's fixed
// paths. The checksum tool there is a stand-in that answers at once, so the times compare the
// decompression and what the program adds to it, not the appliance's checksum tool. The
// machine's load shows in the figures: run it when the machine is quiet, and report
// "load_avg" (the one-minute load average at the start of the benchmark) with them.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "archive/writer.h"
#include "lib/core/posix/shell.h"
#include "sim/sandbox.h"
#include "updater/driver_state.h"
#include "updater/install/install.h"

namespace {

long g_mib = 300;
double g_load = 0;  // one-minute load average when the benchmark started
constexpr char kUpdateDir[] = "/volume1/upd@te";
constexpr char kResult[] = "/volume1/result";

std::int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Text and binary runs of 64 KiB, about one in three binary.
std::string SystemImage(size_t bytes) {
  std::string out;
  out.reserve(bytes);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (unsigned block = 0; out.size() < bytes; ++block) {
    const size_t end = std::min(bytes, out.size() + (64u << 10));
    if (block % 3 == 2) {
      while (out.size() < end) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Machine code is far from random: a skewed byte distribution.
        out.push_back(static_cast<char>((x & 0xff) < 96 ? 0 : (x >> 8) & 0x3f));
      }
    } else {
      for (unsigned i = 0; out.size() < end; ++i) {
        char line[128];
        const int n = std::snprintf(line, sizeof line, "usr/lib/oxn/lib%u_%u.so.%u 0755 root root %u\n", block,
                                    i * 2654435761u % 100003u, i % 7, (i * 40503u) % 65521u);
        out.append(line, static_cast<size_t>(std::min<size_t>(static_cast<size_t>(n), end - out.size())));
      }
    }
  }
  return out;
}

// One appliance per archive (see the top of the file).
struct Appliance {
  std::unique_ptr<sim::Sandbox> box;
  std::int64_t extractKiB = 0;
  double floorPeakKiB = 0, installPeakKiB = 0;
  unsigned threads = 0;
};
Appliance g_appliances[3];

bool Prepare(Appliance& a, long mib, const oxn::archive::XzLayout& layout) {
  sim::Scenario s;
  s.install_updater = false;
  s.files["/etc.defaults/nimbinfo.conf"] = "unique=\"nimb_x86_64_ds1\"\n";
  s.volumes = {{"/volume1", static_cast<std::uint64_t>(mib) * 5 << 20}};
  s.stubs.push_back({"/usr/bin/cksum", {0, "1234567890 1 NimbUpgrade.tar\n", ""}, {}, ""});
  s.run_timeout_s = 3600;
  std::string error;
  a.box = sim::Sandbox::Create(s, &error);
  if (!a.box) {
    std::fprintf(stderr, "sandbox: %s\n", error.c_str());
    return false;
  }
  const std::string image = SystemImage(static_cast<size_t>(mib) << 20);
  a.extractKiB = static_cast<std::int64_t>(image.size() >> 10);
  // The archive tool's compressor, as create makes the system archive.
  const auto archive = oxn::archive::XzCompress(image, layout, &error);
  if (!archive) {
    std::fprintf(stderr, "compress: %s\n", error.c_str());
    return false;
  }
  if (!a.box->WriteFile(std::string(kUpdateDir) + "/hda1.tgz", *archive)) return false;
  const auto r = a.box->Run({"/usr/bin/xz", "--robot", "-l", std::string(kUpdateDir) + "/hda1.tgz"});
  if (r.status != 0) {
    std::fprintf(stderr, "xz: %s\n", r.err.c_str());
    return false;
  }
  const size_t file = r.out.find("\nfile\t");
  std::fprintf(stderr, "archive %ld MiB, level %u, %s: %d block(s)\n", mib, layout.preset,
               layout.block_bytes == 0 ? "one block" : "blocks of 8 MiB",
               file == std::string::npos ? 0 : std::atoi(r.out.c_str() + file + 8));
  return true;
}

// Maximum resident set size in KiB of a shell command run under /usr/bin/time (0 when it
// cannot be measured), inside the sandbox.
double PeakKiB(const std::string& command) {
  const std::string timed = "/usr/bin/time -f %M -o /volume1/peak /bin/sh -c " + oxn::ShellQuote(command);
  if (std::system(timed.c_str()) != 0) return 0;
  FILE* in = std::fopen("/volume1/peak", "r");
  if (in == nullptr) return 0;
  double kib = 0;
  if (std::fscanf(in, "%lf", &kib) != 1) kib = 0;
  std::fclose(in);
  unlink("/volume1/peak");
  return kib;
}

// The peak memory of the bare single-threaded xz and of the decoder that the installation runs
// (the same command it forms), and its thread count.
bool MeasurePeaks(Appliance& a) {
  sim::RunInSandbox(*a.box, [] {
    // The limit as the installation computes it from /proc/meminfo.
    FILE* mem = std::fopen("/proc/meminfo", "r");
    unsigned long long avail = 0;
    char line[256];
    while (mem != nullptr && std::fgets(line, sizeof line, mem) != nullptr) {
      if (std::sscanf(line, "MemAvailable: %llu", &avail) == 1) break;
    }
    if (mem != nullptr) std::fclose(mem);
    const oxn::XzDecoder picked = oxn::PickXzDecoder(sysconf(_SC_NPROCESSORS_ONLN), avail);
    const double floorKiB = PeakKiB("/usr/bin/xz -cd /volume1/upd@te/hda1.tgz > /dev/null");
    const double installKiB =
        PeakKiB(oxn::XzDecompressCommand(picked, "/volume1/upd@te/hda1.tgz", "/dev/null"));
    FILE* out = std::fopen(kResult, "w");
    if (out == nullptr) _exit(1);
    std::fprintf(out, "%.0f %.0f %u\n", floorKiB, installKiB, picked.threads);
    std::fclose(out);
  });
  const auto text = a.box->ReadFile(kResult);
  a.box->Remove(kResult);
  return text && std::sscanf(text->c_str(), "%lf %lf %u", &a.floorPeakKiB, &a.installPeakKiB, &a.threads) == 3;
}

// One floor run and one installation, in the given order, inside the sandbox. Their times in
// ns, or false.
// With pairNs, also two bare runs at once (timed together).
bool RunPair(Appliance& a, bool floorFirst, std::int64_t* floorNs, std::int64_t* installNs,
             std::int64_t* pairNs = nullptr) {
  const std::int64_t extractKiB = a.extractKiB;
  const bool pair = pairNs != nullptr;
  sim::RunInSandbox(*a.box, [floorFirst, extractKiB, pair] {
    oxn::UpdaterState& st = oxn::State();
    st.updateDir = kUpdateDir;
    st.targetVolume = "/volume1";
    st.forceDecompress = true;
    st.patch.extractsize = extractKiB;
    if (chdir(kUpdateDir) != 0) _exit(1);
    std::int64_t times[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      const bool floor = (k == 0) == floorFirst;
      const std::int64_t start = NowNs();
      const bool ok = floor ? std::system("/usr/bin/xz -cd /volume1/upd@te/hda1.tgz > /volume1/floor.tar") == 0
                            : UPDTInstallSystemArchive() == 0;
      times[floor ? 0 : 1] = NowNs() - start;
      unlink(floor ? "/volume1/floor.tar" : "/volume1/NimbUpgrade.tar");
      if (!ok) _exit(1);
    }
    std::int64_t pairTime = 0;
    if (pair) {
      const std::int64_t start = NowNs();
      const bool ok = std::system("/usr/bin/xz -cd /volume1/upd@te/hda1.tgz > /volume1/floor.tar & "
                                  "/usr/bin/xz -cd /volume1/upd@te/hda1.tgz > /volume1/floor2.tar; "
                                  "b=$?; wait $! && [ $b -eq 0 ]") == 0;
      pairTime = NowNs() - start;
      unlink("/volume1/floor.tar");
      unlink("/volume1/floor2.tar");
      if (!ok) _exit(1);
    }
    FILE* out = std::fopen(kResult, "w");
    if (out == nullptr) _exit(1);
    std::fprintf(out, "%lld %lld %lld\n", static_cast<long long>(times[0]), static_cast<long long>(times[1]),
                 static_cast<long long>(pairTime));
    std::fclose(out);
  });
  const auto text = a.box->ReadFile(kResult);
  a.box->Remove(kResult);
  long long f = 0, i = 0, p = 0;
  if (!text || std::sscanf(text->c_str(), "%lld %lld %lld", &f, &i, &p) != 3) return false;
  *floorNs = f;
  *installNs = i;
  if (pairNs != nullptr) *pairNs = p;
  return true;
}

void BM_InstallByDecompressionVsFloor(benchmark::State& state) {
  Appliance& a = g_appliances[state.range(0)];
  const bool capacity = state.range(0) == 0;
  std::int64_t floorTotal = 0, installTotal = 0, pairTotal = 0;
  bool floorFirst = true;
  for (auto _ : state) {
    std::int64_t f = 0, i = 0, p = 0;
    if (!RunPair(a, floorFirst, &f, &i, capacity ? &p : nullptr)) {
      state.SkipWithError("a run in the sandbox failed");
      return;
    }
    floorFirst = !floorFirst;
    floorTotal += f;
    installTotal += i;
    pairTotal += p;
    state.SetIterationTime(static_cast<double>(i) / 1e9);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = static_cast<double>(floorTotal) / n / 1e6;
  state.counters["install_ms"] = static_cast<double>(installTotal) / n / 1e6;
  state.counters["overhead_ms"] = static_cast<double>(installTotal - floorTotal) / n / 1e6;
  state.counters["ratio"] = static_cast<double>(installTotal) / static_cast<double>(floorTotal);
  if (capacity && pairTotal > 0) {
    state.counters["pair_ms"] = static_cast<double>(pairTotal) / n / 1e6;
    state.counters["parallel_speedup"] = 2.0 * static_cast<double>(floorTotal) / static_cast<double>(pairTotal);
    state.counters["ratio_bound"] = static_cast<double>(pairTotal) / (2.0 * static_cast<double>(floorTotal));
  }
  if (!MeasurePeaks(a)) {
    state.SkipWithError("the peak memory could not be measured");
    return;
  }
  state.counters["floor_peak_kib"] = a.floorPeakKiB;
  state.counters["install_peak_kib"] = a.installPeakKiB;
  state.counters["threads"] = a.threads;
  state.counters["load_avg"] = g_load;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * a.extractKiB * 1024);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--install_mib=", 14) == 0) {
      g_mib = std::strtol(argv[i] + 14, nullptr, 10);
      for (int j = i; j < argc - 1; ++j) argv[j] = argv[j + 1];
      --argc;
      --i;
    }
  }
  if (g_mib < 1 || geteuid() != 0) {
    std::fprintf(stderr, "needs root and --install_mib of at least 1\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (double load[1]; getloadavg(load, 1) == 1) g_load = load[0];
  const oxn::archive::XzLayout blocks{oxn::archive::kSystemBlockBytes, 0, 6, 0};  // create's layout
  const oxn::archive::XzLayout oneBlock{0, 1, 6, 0};
  if (!Prepare(g_appliances[0], g_mib, blocks) || !Prepare(g_appliances[1], g_mib, oneBlock) ||
      !Prepare(g_appliances[2], 1, oneBlock)) {
    return 1;
  }
  // Argument: the archive (see the top of the file).
  for (const int arg : {0, 1}) {
    benchmark::RegisterBenchmark("BM_InstallByDecompressionVsFloor", BM_InstallByDecompressionVsFloor)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Arg(arg)
        ->Iterations(6);
  }
  benchmark::RegisterBenchmark("BM_InstallByDecompressionVsFloor", BM_InstallByDecompressionVsFloor)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Arg(2)
      ->Iterations(30);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (Appliance& a : g_appliances) a.box.reset();
  return 0;
}
