// Helpers of the process tests: a scratch directory under the build tree, file helpers, a
// forked-child runner and a snapshot of the open descriptors.
#pragma once

#include "tests/scratch_dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace proc_test {

// Scratch directories under the build tree.
class ScratchDir : public oxn_test::ScratchDir {
 public:
  ScratchDir() : oxn_test::ScratchDir("proc_scratch") {}
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
      return false;
    }
  }
  return chmod(path.c_str(), mode) == 0;
}

// Parses "key=value" lines.
inline std::map<std::string, std::string> ParseReport(const std::string& text) {
  std::map<std::string, std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (const auto eq = line.find('='); eq != std::string::npos) {
      result[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return result;
}

// Runs fn in a forked child that exits with fn's result; returns the child's wait status
// (or -1 if it could not be forked or waited for). fn must not use gtest assertions.
inline int RunInChild(const std::function<int()>& fn) {
  const pid_t pid = fork();
  if (pid < 0) {
    return -1;
  }
  if (pid == 0) {
    _exit(fn());
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return status;
}

// The descriptors currently open in this process, with what they refer to.
inline std::map<int, std::string> OpenDescriptors() {
  std::map<int, std::string> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return fds;
  }
  const int dir_fd = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    const int fd = std::atoi(entry->d_name);
    if (fd == dir_fd) {
      continue;
    }
    char target[4096] = {};
    const ssize_t n = readlinkat(dir_fd, entry->d_name, target, sizeof target - 1);
    fds[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
  }
  closedir(dir);
  return fds;
}

// True when this process has no child left (running or unreaped).
inline bool NoChildrenLeft() {
  errno = 0;
  return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace proc_test
