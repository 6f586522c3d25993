// Shared pieces of the service configuration tests: an appliance without volumes, whole-file
// helpers for use inside it, and the syslog records a step adds.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/storage/service/service.h"
#include "sim/sandbox.h"
#include "sim/services.h"

namespace service_test {

inline sim::Scenario ServiceAppliance() {
  sim::Scenario s;
  s.volumes = {};
  s.install_updater = false;
  s.files[std::string(sim::kServiceBaseDir) + "/"] = "";
  return s;
}

inline std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// Collects the syslog records written after the mark was made.
class LogMark {
 public:
  explicit LogMark(sim::Sandbox& box) : box_(box), start_(box.Syslog().size()) {}
  [[nodiscard]] std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    const auto records = box_.Syslog();
    for (size_t i = start_; i < records.size(); ++i) texts.push_back(records[i].text);
    return texts;
  }
  [[nodiscard]] bool Has(const std::string& part) const {
    for (const auto& t : Texts()) {
      if (t.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  sim::Sandbox& box_;
  size_t start_;
};

// The list's items in order.
inline std::vector<std::string> Items(const NLIBCSzList* list) {
  std::vector<std::string> items;
  for (int i = 0; list != nullptr && i < list->count; ++i) items.emplace_back(NLIBCSzListGet(list, i));
  return items;
}

}  // namespace service_test
