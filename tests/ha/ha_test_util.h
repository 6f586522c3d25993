// Shared pieces of the high-availability tests: a unit with the cluster software's files,
// file helpers for code that runs inside the sandbox, and syslog lookups.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "sim/clusters.h"
#include "sim/sandbox.h"

namespace ha_test {

inline constexpr uid_t kUser = 1000;  // an ordinary user

inline sim::Scenario Unit() {
  sim::Scenario s;
  s.volumes = {};
  s.install_updater = false;
  s.files["/run/nimbsdk/lock/"] = "";
  s.files["/etc.defaults/nimbinfo.conf"] = "unique=\"nimb_x86_64_ds1\"\nsupport_ha=\"yes\"\n";
  s.files["/etc/nimbinfo.conf"] = "runha=\"yes\"\n";
  return s;
}

// Inside the sandbox: writes path (owner uid, mode), replacing what was there.
inline void Put(const std::string& path, const std::string& content, uid_t owner = 0, mode_t mode = 0644) {
  unlink(path.c_str());
  {
    std::ofstream out(path, std::ios::binary);
    out << content;
    ASSERT_TRUE(out.good()) << path;
  }
  ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

inline std::string Get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Syslog records containing text (with priority and facility as sent).
inline int CountLogged(const sim::Sandbox& box, const std::string& text, int priority = -1, int facility = -1) {
  int n = 0;
  for (const auto& r : box.Syslog()) {
    if (r.text.find(text) == std::string::npos) continue;
    if (priority >= 0 && r.priority != priority) continue;
    if (facility >= 0 && r.facility != facility) continue;
    ++n;
  }
  return n;
}

}  // namespace ha_test
