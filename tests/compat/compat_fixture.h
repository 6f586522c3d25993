// Shared pieces of the compatibility precheck tests: an appliance on which the precheck has
// nothing to say (catalogue in two languages, volume table, package tool), the expected texts,
// and a runner for "updater -p" that can prepare the appliance between its creation and the run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/compat.h"
#include "sim/sandbox.h"
#include "tests/driver/driver_fixture.h"

namespace oxn_test {

inline const sim::Catalogue& Enu() {
  static const sim::Catalogue catalogue = sim::EnglishCatalogue();
  return catalogue;
}
inline const sim::Catalogue& Ger() {
  static const sim::Catalogue catalogue = sim::GermanCatalogue();
  return catalogue;
}

// The installed system's VERSION for a build and an OXN version major.minor.
inline std::string InstalledVersion(int build, int major = 7, int minor = 1) {
  return "majorversion=\"" + std::to_string(major) + "\"\nminorversion=\"" + std::to_string(minor) +
         "\"\nbuildphase=\"GM\"\nbuildnumber=\"" + std::to_string(build) + "\"\nproductversion=\"" +
         std::to_string(major) + "." + std::to_string(minor) + "\"\n";
}

// The archive's VERSION with the packages' unpacked size in KiB.
inline std::string ArchiveVersion(long long packageKiB) {
  return "unique=\"nimb_x86_64_ds1\"\nmajorversion=\"7\"\nminorversion=\"2\"\nbuildphase=\"GM\"\n"
         "buildnumber=\"64570\"\nproductversion=\"7.2\"\nextractsize=\"1000\"\npackageextractsize=\"" +
         std::to_string(packageKiB) + "\"\nindexdbextractsize=\"10\"\nnimbhdpackimgextractsize=\"10\"\n";
}

// The progress record of an earlier run, which the pre-check must leave alone.
inline const std::string kEarlierProgress = "R:0:      ";

// A unit on which the precheck finds nothing: a recent installed system, room on /volume1, no
// cluster, no packages.
inline sim::Scenario CleanAppliance() {
  sim::Scenario s = NormalAppliance();
  s.volumes = {{"/volume1", 256ull << 20}};
  sim::AddCatalogue(s, "enu", Enu());
  sim::AddCatalogue(s, "ger", Ger());
  sim::AddVolumeTable(s);
  sim::AddPackageTool(s);
  s.files["/tmp/update.progress"] = kEarlierProgress;
  return s;
}

struct PrecheckRun {
  std::unique_ptr<sim::Sandbox> box;
  sim::RunResult result;

  [[nodiscard]] bool Logged(const std::string& text) const {
    for (const auto& r : box->Syslog()) {
      if (r.text.find(text) != std::string::npos) return true;
    }
    return false;
  }
  [[nodiscard]] std::optional<std::map<std::string, std::string>> Reason() const { return sim::ReadReasonFile(*box); }
  [[nodiscard]] std::optional<std::string> ReasonText() const { return box->ReadFile(sim::kReasonFile); }
};

// Builds the appliance, lets prepare change it, then runs the installed "updater -p" with the
// extra options from the update directory. The pre-check never touches the progress file.
inline PrecheckRun RunPrecheck(const sim::Scenario& scenario, const std::vector<std::string>& options = {},
                               const std::function<void(sim::Sandbox&)>& prepare = {}) {
  PrecheckRun run;
  std::string error;
  run.box = sim::Sandbox::Create(scenario, &error);
  if (!run.box) {
    ADD_FAILURE() << "sandbox: " << error;
    return run;
  }
  if (prepare) prepare(*run.box);
  std::vector<std::string> argv = {"-p"};
  argv.insert(argv.end(), options.begin(), options.end());
  run.result = run.box->RunUpdater(argv);
  const bool planted = scenario.files.count("/tmp/update.progress") != 0;
  EXPECT_EQ(run.box->ReadFile("/tmp/update.progress"),
            planted ? std::optional<std::string>(scenario.files.at("/tmp/update.progress")) : std::nullopt)
      << "the pre-check touched the progress file";
  EXPECT_TRUE(run.box->ProgressRecords().empty());
  return run;
}

// The reason file of a refusal.
inline std::map<std::string, std::string> Refused(const std::string& reason) {
  return {{"can_continue", "no"}, {"reason", reason}};
}

// The reason file of the warning stage.
inline std::map<std::string, std::string> Warned(const std::string& reason, const sim::Catalogue& c = Enu()) {
  return {{"leading_note", c.at("must_read_description_short")}, {"can_continue", "yes"}, {"reason", reason}};
}

}  // namespace oxn_test
