// oxn-archive create beside its floor: the library's Create (GNU tar piped into liblzma's
// multi-threaded encoder, 8 MiB blocks, level 6, then the checksum list over every file) against
// "tar -cf - TREE | xz -T0 -6 > FILE" of the same tree, in the same run and in alternating order.
// Counters: create_ms and tar_xz_ms (mean per iteration) and "ratio" (create over tar | xz).
//
// Tree: --tree_mib=N (default 300) in files of 1 MiB shaped like a system image (runs of text and
// of less compressible binary data), under a scratch directory in the working directory, removed
// at the end.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "archive/archive.h"
#include "lib/core/posix/shell.h"

namespace {

long g_mib = 300;

std::int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// 1 MiB of content: text runs and binary runs of 64 KiB, about one in three binary.
std::string File(std::uint64_t seed) {
  std::string out;
  const std::size_t bytes = 1u << 20;
  out.reserve(bytes);
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (unsigned block = 0; out.size() < bytes; ++block) {
    const std::size_t end = std::min(bytes, out.size() + (64u << 10));
    if (block % 3 == 2) {
      while (out.size() < end) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out.push_back(static_cast<char>((x & 0xff) < 96 ? 0 : (x >> 8) & 0x3f));
      }
    } else {
      for (unsigned i = 0; out.size() < end; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out += "/usr/lib/oxn/module" + std::to_string(x % 5000) + ".so: loaded\n";
      }
      out.resize(std::min(out.size(), end));
    }
  }
  return out;
}

class Scratch {
 public:
  Scratch() {
    std::string tmpl = (std::filesystem::current_path() / "bench_create.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_CreateBesideTarXz(benchmark::State& state) {
  Scratch scratch;
  if (scratch.path().empty()) {
    state.SkipWithError("no scratch directory");
    return;
  }
  const std::string tree = scratch.path() + "/tree", boot = scratch.path() + "/boot";
  std::filesystem::create_directories(tree + "/usr/lib");
  std::filesystem::create_directories(boot);
  for (long i = 0; i < g_mib; ++i) {
    std::ofstream(tree + "/usr/lib/part" + std::to_string(i), std::ios::binary) << File(static_cast<std::uint64_t>(i));
  }
  for (const char* name : {"zImage", "rd.gz", "grub_cksum.nimb"}) std::ofstream(boot + "/" + name) << name;

  std::int64_t create_ns = 0, floor_ns = 0;
  long iteration = 0;
  for (auto _ : state) {
    const std::string out = scratch.path() + "/out", floor = scratch.path() + "/floor.txz";
    std::error_code ec;
    std::filesystem::remove_all(out, ec);
    std::filesystem::remove(floor, ec);
    oxn::archive::CreateOptions o;
    o.out = out;
    o.set = {{"unique", "bench"}, {"majorversion", "7"}, {"minorversion", "2"}, {"buildphase", "1"},
             {"buildnumber", "64570"}};
    o.system_tree = tree;
    o.boot_dir = boot;
    const std::string floor_cmd = "/bin/tar -cf - -C " + oxn::ShellQuote(tree) + " . | /usr/bin/xz -T0 -6 > " +
                                  oxn::ShellQuote(floor);
    // Alternate the order so that neither always runs on a warm page cache first.
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == (iteration % 2 == 0)) {
        const std::int64_t t0 = NowNs();
        const auto r = oxn::archive::Create(o);
        create_ns += NowNs() - t0;
        if (!r.ok) {
          state.SkipWithError(r.error.c_str());
          return;
        }
      } else {
        const std::int64_t t0 = NowNs();
        if (oxn::ShellExitCode(floor_cmd.c_str()) != 0) {
          state.SkipWithError("tar | xz failed");
          return;
        }
        floor_ns += NowNs() - t0;
      }
    }
    ++iteration;
  }
  const double n = static_cast<double>(iteration);
  state.counters["create_ms"] = static_cast<double>(create_ns) / 1e6 / n;
  state.counters["tar_xz_ms"] = static_cast<double>(floor_ns) / 1e6 / n;
  state.counters["ratio"] = static_cast<double>(create_ns) / static_cast<double>(floor_ns);
  state.counters["tree_mib"] = static_cast<double>(g_mib);
}
BENCHMARK(BM_CreateBesideTarXz)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--tree_mib=", 11) == 0) g_mib = std::strtol(argv[i] + 11, nullptr, 10);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
