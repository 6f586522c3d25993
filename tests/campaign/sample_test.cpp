// A bounded sample of the boot-media crash campaign (scripts/crash-campaign.sh runs all of it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/sandbox.h"
#include "tests/campaign/campaign.h"

namespace oxn_campaign {
namespace {

const Tools kTools{OXN_CRASHTRACE_PATH, OXN_BOOTCHECK_PATH};

// After every sampled fault (kill, power cut, ENOSPC, EIO, a kill followed by a failing retry) the
// old boot set is never lost, and only an honest run reports success; the failing points are
// printed with their numbered calls.
TEST(CrashCampaign, SampleKeepsABootableSetAfterEveryFault) {
  SIM_REQUIRE_ROOT();
  std::vector<Outcome> outcomes;
  for (const Variant v : {Variant::kMove, Variant::kVender}) {
    std::string error;
    const auto base = Count(v, kTools, &error);
    ASSERT_TRUE(base) << VariantName(v) << ": " << error;
    for (const Plan& p : SamplePlan(*base)) outcomes.push_back(RunPlan(*base, p, kTools));
  }
  std::string table = TableHeader(), broken;
  for (const Outcome& o : outcomes) {
    table += TableRow(o);
    if (!o.broken.empty()) broken += TableRow(o);
  }
  std::printf("%s\n%s", table.c_str(), Summary(outcomes).c_str());
  EXPECT_TRUE(broken.empty()) << "points that break the invariant:\n" << TableHeader() << broken;
}

}  // namespace
}  // namespace oxn_campaign
