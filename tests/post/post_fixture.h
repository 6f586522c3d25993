// Shared pieces of the post-action tests: an appliance with an installed build, an archive for
// a small update (boot images only, the flash stage skipped) that passes or fails its model
// check, and a runner that lets a test prepare the appliance before the updater runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/sandbox.h"
#include "sim/services.h"

namespace post_test {

inline const std::string kUpdateDir = "/volume1/upd@te";
inline const std::string kScript = "/tmp/.@DDPGDUMP.sh";

// buildText is the installed "buildnumber" value as it stands between the quotes. A failing
// update has an archive for another model: the small update stops at its model check (12).
inline sim::Scenario Appliance(const std::string& buildText, bool failing) {
  sim::Scenario s;
  s.files["/etc.defaults/nimbinfo.conf"] = "unique=\"nimb_x86_64_ds1\"\nsupport_emmc_boot=\"no\"\n";
  s.files["/etc.defaults/VERSION"] = "majorversion=\"6\"\nminorversion=\"0\"\nbuildphase=\"0\"\nbuildnumber=\"" +
                                     buildText + "\"\nproductversion=\"6.0\"\n";
  s.files[kUpdateDir + "/VERSION"] = std::string("unique=\"") + (failing ? "nimb_x86_64_other" : "nimb_x86_64_ds1") +
                                     "\"\nmajorversion=\"7\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
                                     "buildnumber=\"64570\"\nproductversion=\"7.2\"\n";
  s.files[kUpdateDir + "/noflashupdate"] = "";
  s.files[std::string(sim::kServiceBaseDir) + "/"] = "";
  return s;
}

struct Run {
  std::unique_ptr<sim::Sandbox> box;
  sim::RunResult result;

  [[nodiscard]] std::vector<std::string> Logs() const {
    std::vector<std::string> texts;
    for (const auto& r : box->Syslog()) texts.push_back(r.text);
    return texts;
  }
  [[nodiscard]] bool Logged(const std::string& text) const {
    for (const auto& t : Logs()) {
      if (t.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Builds the appliance, lets prepare act on it, then runs the small update (or `command`, a
// shell command line run from the update directory).
inline Run RunSmallUpdate(const sim::Scenario& scenario, const std::function<bool(sim::Sandbox&)>& prepare = {},
                          const std::string& command = "") {
  Run run;
  std::string error;
  run.box = sim::Sandbox::Create(scenario, &error);
  if (!run.box) {
    ADD_FAILURE() << "sandbox: " << error;
    return run;
  }
  if (prepare && !prepare(*run.box)) {
    ADD_FAILURE() << "preparing the appliance failed";
    return run;
  }
  const std::string updater = kUpdateDir + "/updater";
  run.result = command.empty() ? run.box->Run({updater, "-r", "/volume1"})
                               : run.box->Run({"/bin/sh", "-c", command}, kUpdateDir);
  return run;
}

}  // namespace post_test
