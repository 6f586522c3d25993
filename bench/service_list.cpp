// Benchmark of NIMBServiceCfgListGetFromArray, which reads a service configuration's string
// array (such as the runtime "custom" list) into a string list without duplicates: arrays of
// 12,500 to 200,000 strings, a quarter of them repeats. The fitted complexity shows how the time
// grows with the array (it was quadratic while each string was compared with every earlier one).
#include <benchmark/benchmark.h>
#include <json-c/json.h>

#include <string>

#include "lib/core/strings/szlist.h"
#include "lib/storage/service/service.h"

namespace {

// {"custom": ["reason-0", ..., "reason-<3n/4 - 1>", "reason-0", ...]}: n strings.
json_object* CustomArray(int n) {
  json_object* root = json_object_new_object();
  json_object* array = json_object_new_array();
  const int distinct = n - n / 4;
  for (int i = 0; i < n; ++i) {
    const std::string text = "reason-" + std::to_string(i % distinct);
    json_object_array_add(array, json_object_new_string(text.c_str()));
  }
  json_object_object_add(root, "custom", array);
  return root;
}

void BM_ListGetFromArray(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  json_object* root = CustomArray(n);
  for (auto _ : state) {
    oxn::SzListOwner list(NLIBCSzListAlloc(1024));
    const int count = NIMBServiceCfgListGetFromArray(root, "custom", list.handle());
    if (count != n - n / 4) state.SkipWithError("wrong entry count");
    benchmark::DoNotOptimize(count);
  }
  json_object_put(root);
  state.SetComplexityN(n);
}
BENCHMARK(BM_ListGetFromArray)->RangeMultiplier(2)->Range(12500, 200000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
