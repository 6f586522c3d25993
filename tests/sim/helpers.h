// Shared bits of the sandbox tests: building a sandbox or failing the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim/sandbox.h"

namespace sim_test {

// Creates the sandbox; a failure is recorded as a non-fatal failure and gives null.
inline std::unique_ptr<sim::Sandbox> Make(const sim::Scenario& scenario) {
  std::string error;
  auto sb = sim::Sandbox::Create(scenario, &error);
  EXPECT_NE(sb, nullptr) << error;
  return sb;
}

}  // namespace sim_test
