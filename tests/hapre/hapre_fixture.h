// A two-node cluster whose active node is an appliance that runs "updater -k pre": the
// cluster's state files on the active node (running, active role, both nodes online, live
// daemons), an installed build that every pre-hook row accepts, and the model's kernel
// mitigation support.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sim/clusters.h"
#include "sim/ha_pair.h"
#include "tests/driver/driver_fixture.h"

namespace oxn_test {

struct ClusterSetup {
  sim::HaPairOptions pair;
  sim::HaCluster ha;             // the active node's cluster files
  bool kpti_support = false;     // "support_spectre_meltdown_mitigation" of the model
  std::optional<bool> kpti;      // the active node's setting; none: no web-API answer
  // Last changes to the two scenarios before they are built.
  std::function<void(sim::Scenario& active, sim::Scenario& passive)> edit;
};

inline std::unique_ptr<sim::HaPair> MakeCluster(const ClusterSetup& setup) {
  sim::Scenario active = NormalAppliance();
  active.files["/etc.defaults/VERSION"] =
      "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"GM\"\nbuildnumber=\"20000\"\nproductversion=\"6.2\"\n";
  active.files["/etc.defaults/nimbinfo.conf"] =
      std::string("unique=\"nimb_x86_64_ds1\"\nsupport_ha=\"yes\"\nsupport_spectre_meltdown_mitigation=\"") +
      (setup.kpti_support ? "yes" : "no") + "\"\n";
  sim::Scenario passive;
  passive.install_updater = false;
  sim::AddHaPair(active, passive, setup.pair);
  sim::AddHaCluster(active, setup.ha);
  if (setup.kpti) {
    active.files["/.sim/ha/webapi/NIMB.Core.Hardware.SpectreMeltdown.get"] =
        std::string(R"({"data":{"enable_spectre_meltdown_mitigation":)") + (*setup.kpti ? "true" : "false") +
        R"(},"success":true})";
  }
  passive.files["/.sim/ha/webapi/NIMB.Core.Hardware.SpectreMeltdown.set"] = R"({"success":true})";
  if (setup.edit) setup.edit(active, passive);
  std::string error;
  auto pair = sim::HaPair::Create(active, passive, &error);
  if (!pair) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  if (!sim::StartHaDaemons(pair->active())) {
    ADD_FAILURE() << "cluster daemons did not start";
    return nullptr;
  }
  return pair;
}

// Number of syslog records of the node that contain text.
inline int Logged(const sim::Sandbox& node, const std::string& text) {
  int n = 0;
  for (const auto& r : node.Syslog()) n += r.text.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// Number of times text occurs in s.
inline int Count(const std::string& s, const std::string& text) {
  int n = 0;
  for (size_t pos = s.find(text); pos != std::string::npos; pos = s.find(text, pos + 1)) ++n;
  return n;
}

}  // namespace oxn_test
