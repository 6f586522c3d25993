// Test helpers of the key-value tests: a scratch directory under the build tree, whole-file
// reads and writes, and a forked child that runs one library call with fewer privileges or
// limits, reporting its result and error code back.
#pragma once

#include "tests/scratch_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace kvtest {

// A directory created under the current directory (the build tree when run by ctest).
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.Valid()); }
  [[nodiscard]] std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Names in the scratch directory, sorted.
  [[nodiscard]] std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  oxn_test::ScratchDir scratch_{"kvtest"};
  const std::string& dir_ = scratch_.Path();
};

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

[[nodiscard]] inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Result of one library call made in a child process.
struct ChildResult {
  bool ran = false;  // the child set itself up and made the call
  int rc = 0;        // the call's result
  int code = 0;      // NLIBCErrorGetCode() after the call
};

// Runs setup() and then call() in a forked child; call returns {rc, code}. setup returning false
// means the child could not prepare (reported as ran == false).
inline ChildResult RunInChild(const std::function<bool()>& setup,
                              const std::function<std::pair<int, int>()>& call) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(fds[0]);
    ChildResult r;
    if (setup()) {
      const auto [rc, code] = call();
      r = {true, rc, code};
    }
    const ssize_t w = ::write(fds[1], &r, sizeof r);
    ::_exit(w == static_cast<ssize_t>(sizeof r) ? 0 : 1);
  }
  ::close(fds[1]);
  ChildResult r;
  const ssize_t n = ::read(fds[0], &r, sizeof r);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (n != static_cast<ssize_t>(sizeof r) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return {};
  return r;
}

// Drops the capabilities that let root ignore permission bits, for the calling thread.
[[nodiscard]] inline bool DropDacOverride() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
  }
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

}  // namespace kvtest
