// Benchmarks of the key-value file operations beside plain baselines in the same binary:
// NLIBCFileGetKeyValue of the last key of a 100,000-line file against a bare getline scan, and
// NLIBCFileSetKeyValue rewriting that key against a bare copy of the file with one fsync. Two
// more show that memory does not grow with the input: a large file and a single long line,
// with the peak resident-set growth during the runs as the counter "peak_rss_growth_KiB"; a
// long value, which is held in memory, is the control.
//
// The rewrites are timed in real time: their cost is mostly the sync.
//
// Files are made in a directory created under the current directory (run it from the build
// tree) and removed at the end. Sizes: --kv_large_mib=N (default 64; 1024 for the 1 GiB case)
// and --kv_line_mib=N (default 8; 64 for the 64 MiB line).
#include "lib/core/keyvalue/keyvalue.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

std::string g_dir;  // scratch directory of this run
long g_large_mib = 64;
long g_line_mib = 8;

constexpr int kLines = 100000;
constexpr const char* kLastKey = "key099999";

std::string Path(const char* name) { return g_dir + "/" + name; }

// The 100,000-line file: key000000 .. key099999 with quoted values.
const std::string& TableFile() {
  static const std::string path = [] {
    const std::string p = Path("table.conf");
    std::ofstream out(p, std::ios::binary);
    char line[64];
    for (int i = 0; i < kLines; ++i) {
      const int n = std::snprintf(line, sizeof line, "key%06d = \"value of key %d\"\n", i, i);
      out.write(line, n);
    }
    return p;
  }();
  return path;
}

// Writes `mib` MiB of filler in lines of `line_len` bytes (a single line when line_len is 0),
// then the key line "key=found".
std::string MakeFile(const char* name, long mib, size_t line_len) {
  const std::string p = Path(name);
  std::ofstream out(p, std::ios::binary);
  const size_t total = static_cast<size_t>(mib) << 20;
  std::string chunk(1 << 20, 'x');
  if (line_len > 0) {
    for (size_t i = line_len - 1; i < chunk.size(); i += line_len) chunk[i] = '\n';
  } else {
    out << "filler=";
  }
  for (size_t done = 0; done < total; done += chunk.size())
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  out << "\nkey=found\n";
  return p;
}

// Resident-set high-water mark since the last reset, in KiB; the reset lowers it to the
// current resident size (Linux /proc/self/clear_refs "5"). Falls back to the process peak.
class PeakRss {
 public:
  PeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    reset_ok_ = clear.good();
    start_ = reset_ok_ ? Read("VmRSS:") : MaxRss();
  }
  [[nodiscard]] long GrowthKiB() const {
    const long peak = reset_ok_ ? Read("VmHWM:") : MaxRss();
    return peak > start_ ? peak - start_ : 0;
  }

 private:
  static long Read(std::string_view field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
    }
    return 0;
  }
  static long MaxRss() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
  }
  bool reset_ok_ = false;
  long start_ = 0;
};

// ---- Reading the last key ----

void BM_GetKeyValue_LastKey(benchmark::State& state) {
  const std::string& path = TableFile();
  char buf[64];
  for (auto _ : state) {
    const int n = NLIBCFileGetKeyValue(path.c_str(), kLastKey, buf, sizeof buf, 0);
    if (n <= 0) state.SkipWithError("key not found");
    benchmark::DoNotOptimize(buf);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_GetKeyValue_LastKey);

// Baseline: getline over the file, comparing each line's start with the key.
void BM_Baseline_GetlineScan(benchmark::State& state) {
  const std::string& path = TableFile();
  const size_t key_len = std::strlen(kLastKey);
  char* line = nullptr;
  size_t cap = 0;
  for (auto _ : state) {
    FILE* fp = std::fopen(path.c_str(), "r");
    bool found = false;
    while (getline(&line, &cap, fp) > 0) {
      if (std::strncmp(line, kLastKey, key_len) == 0) found = true;
    }
    std::fclose(fp);
    if (!found) state.SkipWithError("key not found");
  }
  std::free(line);
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_Baseline_GetlineScan);

// ---- Rewriting the last key ----

void BM_SetKeyValue_LastKey(benchmark::State& state) {
  const std::string& path = TableFile();
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    if (NLIBCFileSetKeyValue(path.c_str(), kLastKey, flip ? "a" : "b", "%s=\"%s\"\n") != 1) {
      state.SkipWithError("set failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_SetKeyValue_LastKey)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: read the file and write it to another file in blocks, then one fsync.
void BM_Baseline_CopyWithFsync(benchmark::State& state) {
  const std::string& path = TableFile();
  const std::string copy = Path("copy.conf");
  static char block[64 * 1024];
  for (auto _ : state) {
    const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ssize_t n;
    while ((n = read(in, block, sizeof block)) > 0) {
      if (write(out, block, static_cast<size_t>(n)) != n) state.SkipWithError("write failed");
    }
    if (fsync(out) != 0) state.SkipWithError("fsync failed");
    close(out);
    close(in);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_Baseline_CopyWithFsync)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Memory does not grow with the input ----

// A large file of 100-byte lines with the key at its end.
void BM_GetKeyValue_LargeFile(benchmark::State& state) {
  const std::string path = MakeFile("large.conf", g_large_mib, 100);
  char buf[64];
  const PeakRss rss;
  for (auto _ : state) {
    if (NLIBCFileGetKeyValue(path.c_str(), "key", buf, sizeof buf, 0) != 6)
      state.SkipWithError("key not found");
  }
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(rss.GrowthKiB());
  state.counters["file_MiB"] = static_cast<double>(g_large_mib);
  state.SetBytesProcessed(state.iterations() * (g_large_mib << 20));
  std::filesystem::remove(path);
}

// One long line ("filler=xxx...") before the key: read, then rewritten around it.
void BM_GetKeyValue_LongLine(benchmark::State& state) {
  const std::string path = MakeFile("longline.conf", g_line_mib, 0);
  char buf[64];
  const PeakRss rss;
  for (auto _ : state) {
    if (NLIBCFileGetKeyValue(path.c_str(), "key", buf, sizeof buf, 0) != 6)
      state.SkipWithError("key not found");
  }
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(rss.GrowthKiB());
  state.counters["line_MiB"] = static_cast<double>(g_line_mib);
  state.SetBytesProcessed(state.iterations() * (g_line_mib << 20));
  std::filesystem::remove(path);
}

// Control: the long line is the key's value, so the growth is about the value itself (the
// value is kept while its line is read, then copied into the caller's buffer).
void BM_GetKeyValue_LongValue(benchmark::State& state) {
  const std::string path = Path("longvalue.conf");
  {
    std::ofstream out(path, std::ios::binary);
    out << "a=1\nkey=" << std::string(static_cast<size_t>(g_line_mib) << 20, 'v') << "\nb=2\n";
  }
  const int size = static_cast<int>((g_line_mib << 20) + 1);
  char* buf = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
  const PeakRss rss;
  for (auto _ : state) {
    if (NLIBCFileGetKeyValue(path.c_str(), "key", buf, size, 0) != size)
      state.SkipWithError("key not found");
    benchmark::DoNotOptimize(buf);
  }
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(rss.GrowthKiB());
  state.counters["value_MiB"] = static_cast<double>(g_line_mib);
  std::free(buf);
  std::filesystem::remove(path);
}

void BM_SetKeyValue_LongLine(benchmark::State& state) {
  const std::string path = MakeFile("longline_set.conf", g_line_mib, 0);
  const PeakRss rss;
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    if (NLIBCFileSetKeyValue(path.c_str(), "key", flip ? "a" : "b", nullptr) != 1)
      state.SkipWithError("set failed");
  }
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(rss.GrowthKiB());
  state.counters["line_MiB"] = static_cast<double>(g_line_mib);
  state.SetBytesProcessed(state.iterations() * (g_line_mib << 20));
  std::filesystem::remove(path);
}

// Takes "--name=N" out of argv; true when found.
bool TakeFlag(int* argc, char** argv, std::string_view name, long* value) {
  for (int i = 1; i < *argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') continue;
    *value = std::strtol(argv[i] + name.size() + 1, nullptr, 10);
    for (int j = i; j + 1 < *argc; ++j) argv[j] = argv[j + 1];
    --*argc;
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  TakeFlag(&argc, argv, "--kv_large_mib", &g_large_mib);
  TakeFlag(&argc, argv, "--kv_line_mib", &g_line_mib);
  if (g_large_mib < 1 || g_line_mib < 1) {
    std::fprintf(stderr, "sizes must be at least 1 MiB\n");
    return 2;
  }
  benchmark::RegisterBenchmark("BM_GetKeyValue_LargeFile", BM_GetKeyValue_LargeFile)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(g_large_mib >= 512 ? 1 : 5);
  benchmark::RegisterBenchmark("BM_GetKeyValue_LongLine", BM_GetKeyValue_LongLine)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(5);
  benchmark::RegisterBenchmark("BM_GetKeyValue_LongValue", BM_GetKeyValue_LongValue)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RegisterBenchmark("BM_SetKeyValue_LongLine", BM_SetKeyValue_LongLine)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);

  benchmark::Initialize(&argc, argv);
  char tmpl[] = "kvbench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  g_dir = std::filesystem::absolute(tmpl).string();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return 0;
}
