// String hash throughput: 100,000 set and 100,000 get operations on NLIBCSzHash beside the same
// work on std::unordered_map<std::string, std::string>, for two key sets (the argument); the
// "ratio" counter is hash time over map time (below 1: the string hash is faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/core/strings/szlist.h"

namespace {

constexpr int kOps = 100000;

struct Data {
  std::vector<std::string> keys;
  std::vector<std::string> values;
};

// Key set 0: path-like keys with shared prefixes and digits, as configuration keys look; the
// additive hash function maps many of them to the same home slot. Key set 1: random letters.
const Data& TestData(int keySet) {
  static const Data sets[2] = {
      [] {
        Data d;
        for (int i = 0; i < kOps; ++i) {
          d.keys.push_back("volume" + std::to_string(i % 97) + "/share_" + std::to_string(i));
          d.values.push_back("value-" + std::to_string(i * 7919));
        }
        return d;
      }(),
      [] {
        Data d;
        std::mt19937 rng(42);
        std::uniform_int_distribution<int> letter('a', 'z');
        for (int i = 0; i < kOps; ++i) {
          std::string key(16, 'a');
          for (char& c : key) c = static_cast<char>(letter(rng));
          d.keys.push_back(key);
          d.values.push_back("value-" + std::to_string(i * 7919));
        }
        return d;
      }(),
  };
  return sets[keySet];
}

// One round: a new container, every key set, every key read back. Returns false on a failure.
bool SzHashRound(const Data& d) {
  oxn::SzHashOwner hash(NLIBCSzHashAlloc(0));
  if (!hash) return false;
  for (int i = 0; i < kOps; ++i) {
    if (NLIBCSzHashSetValue(hash.handle(), d.keys[i].c_str(), d.values[i].c_str()) < 0) {
      return false;
    }
  }
  for (int i = 0; i < kOps; ++i) {
    const char* v = NLIBCSzHashGetValue(hash.get(), d.keys[i].c_str());
    if (v == nullptr) return false;
    benchmark::DoNotOptimize(v);
  }
  return true;
}

bool MapRound(const Data& d) {
  std::unordered_map<std::string, std::string> map;
  for (int i = 0; i < kOps; ++i) map[d.keys[i]] = d.values[i];
  for (int i = 0; i < kOps; ++i) {
    auto it = map.find(d.keys[i]);
    if (it == map.end()) return false;
    benchmark::DoNotOptimize(it->second.data());
  }
  return true;
}

void BM_SzHashSetGet(benchmark::State& state) {
  const Data& d = TestData(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!SzHashRound(d)) state.SkipWithError("string hash operation failed");
  }
  state.SetItemsProcessed(state.iterations() * 2 * kOps);
}
BENCHMARK(BM_SzHashSetGet)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_UnorderedMapSetGet(benchmark::State& state) {
  const Data& d = TestData(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!MapRound(d)) state.SkipWithError("map lookup failed");
  }
  state.SetItemsProcessed(state.iterations() * 2 * kOps);
}
BENCHMARK(BM_UnorderedMapSetGet)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Both rounds alternately in the same iterations, so that the ratio compares like with like.
void BM_SzHashVsUnorderedMap(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Data& d = TestData(static_cast<int>(state.range(0)));
  Clock::duration hashTime{};
  Clock::duration mapTime{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool hashOk = SzHashRound(d);
    const auto t1 = Clock::now();
    const bool mapOk = MapRound(d);
    const auto t2 = Clock::now();
    if (!hashOk || !mapOk) state.SkipWithError("operation failed");
    hashTime += t1 - t0;
    mapTime += t2 - t1;
  }
  const double hashNs = std::chrono::duration<double, std::nano>(hashTime).count();
  const double mapNs = std::chrono::duration<double, std::nano>(mapTime).count();
  const double rounds = static_cast<double>(state.iterations());
  state.counters["szhash_ms"] = hashNs / rounds / 1e6;
  state.counters["unordered_map_ms"] = mapNs / rounds / 1e6;
  state.counters["ratio"] = mapNs > 0 ? hashNs / mapNs : 0;
}
BENCHMARK(BM_SzHashVsUnorderedMap)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
