// oxn-crash-campaign: runs the crash campaign of the boot media (tests/campaign/campaign.h) and
// prints one table row per point, then the summary table.
//
//   oxn-crash-campaign [--variant move|vender|all] [--faults kill,power,enospc,eio,retry]
//                      [--stride N] [--sample] [--list]
//
// --sample runs the bounded sample of the ctest test instead of the full plan; --stride N takes
// every N-th point of each fault kind; --list prints the numbered calls of each clean run.
// Exit status: 0 when every point holds the invariant, 1 when a point breaks it, 2 on a setup
// failure.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/campaign/campaign.h"

using namespace oxn_campaign;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: oxn-crash-campaign [--variant move|vender|all] [--faults kill,power,enospc,eio,retry] "
               "[--stride N] [--sample] [--list]\n");
  return 2;
}

std::string PlanFault(const Plan& p) { return p.retry ? "retry" : FaultName(p.fault); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<Variant> variants = {Variant::kMove, Variant::kVender};
  std::set<std::string> faults = {"kill", "power", "enospc", "eio", "retry"};
  long stride = 1;
  bool sample = false, list = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--variant" && i + 1 < argc) {
      const std::string_view v = argv[++i];
      if (v == "move") {
        variants = {Variant::kMove};
      } else if (v == "vender") {
        variants = {Variant::kVender};
      } else if (v != "all") {
        return Usage();
      }
    } else if (a == "--faults" && i + 1 < argc) {
      faults.clear();
      std::string_view names = argv[++i];
      while (!names.empty()) {
        const auto comma = names.find(',');
        faults.emplace(names.substr(0, comma));
        names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
      }
    } else if (a == "--stride" && i + 1 < argc) {
      stride = std::strtol(argv[++i], nullptr, 10);
      if (stride < 1) return Usage();
    } else if (a == "--sample") {
      sample = true;
    } else if (a == "--list") {
      list = true;
    } else {
      return Usage();
    }
  }
  const Tools tools{OXN_CRASHTRACE_PATH, OXN_BOOTCHECK_PATH};
  std::vector<Outcome> outcomes;
  for (const Variant v : variants) {
    std::string error;
    const auto base = Count(v, tools, &error);
    if (!base) {
      std::fprintf(stderr, "oxn-crash-campaign: %s: %s\n", VariantName(v), error.c_str());
      return 2;
    }
    std::printf("== variant %s: %zu mutating calls in a clean full update; boot partition mounted at call %ld, "
                "unmounted at call %ld\n",
                VariantName(v), base->calls.size(), base->first_mount, base->last_umount);
    if (list) {
      for (const Call& c : base->calls) std::printf("  %ld %s\n", c.n, c.text.c_str());
    }
    std::vector<Plan> plan;
    for (const Plan& p : sample ? SamplePlan(*base) : FullPlan(*base, stride)) {
      if (faults.count(PlanFault(p)) != 0) plan.push_back(p);
    }
    std::printf("%zu points\n%s", plan.size(), TableHeader().c_str());
    std::fflush(stdout);
    for (const Plan& p : plan) {
      outcomes.push_back(RunPlan(*base, p, tools));
      std::printf("%s", TableRow(outcomes.back()).c_str());
      std::fflush(stdout);
    }
  }
  std::printf("\n== summary\n%s", Summary(outcomes).c_str());
  for (const Outcome& o : outcomes) {
    if (!o.broken.empty()) return 1;
  }
  return 0;
}
