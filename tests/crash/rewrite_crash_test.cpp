// Crash consistency of the key-value rewrite: one NLIBCFileSetKeyValue call (kv-rewrite-tool)
// is run under strace inside the appliance, once for every system call it makes and every
// fault: killed on entering the call, or the call failing with ENOSPC, EIO or EINTR. After each
// run the target holds its old or its new content (a missing file is missing or new), with its
// owner and mode, the result printed matches the content, nothing but a killed run leaves a
// temporary file, and the next call succeeds. Later writers of the key-value files are held to
// this by keeping it in the suite.
#include "sim/sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr char kTool[] = "/usr/local/bin/kv-rewrite-tool";
constexpr char kDir[] = "/var/kvcrash";
constexpr char kTarget[] = "/var/kvcrash/f.conf";
constexpr char kTrace[] = "/tmp/trace";
constexpr char kOut[] = "/tmp/out";
constexpr uid_t kOwner = 65534;
constexpr mode_t kMode = 0640;

[[nodiscard]] std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs argv with standard output into kOut and standard error into /dev/null; the wait status.
[[nodiscard]] int Spawn(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int out = ::open(kOut, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out < 0 || null < 0 || ::dup2(out, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// One traced system call: its name, how many calls of that name the trace had up to it, and
// its line.
struct Syscall {
  std::string name;
  int nth;
  std::string line;
};

[[nodiscard]] std::vector<Syscall> ParseTrace(const std::string& trace) {
  std::vector<Syscall> calls;
  std::map<std::string, int> seen;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const size_t paren = line.find('(');
    if (line.empty() || line[0] == '-' || line[0] == '+' || paren == std::string::npos) continue;
    std::string name = line.substr(0, paren);
    const int nth = ++seen[name];
    calls.push_back({std::move(name), nth, line});
  }
  return calls;
}

// The system calls of the rewrite itself: those between the two getppid markers of the tool.
// Empty when the trace does not show both markers.
[[nodiscard]] std::vector<Syscall> CallsBetweenMarkers(const std::string& trace) {
  std::vector<Syscall> window;
  int markers = 0;
  for (Syscall& sc : ParseTrace(trace)) {
    if (sc.name == "getppid") {
      if (++markers == 2) return window;
    } else if (markers == 1) {
      window.push_back(std::move(sc));
    }
  }
  return {};
}

// The call that the fault hit: the one strace marked as injected, or for a kill the last one.
[[nodiscard]] std::optional<Syscall> HitCall(const std::string& trace, bool kill) {
  const std::vector<Syscall> calls = ParseTrace(trace);
  if (kill) {
    if (calls.empty()) return std::nullopt;
    return calls.back();
  }
  for (const Syscall& sc : calls) {
    if (sc.line.find("(INJECTED") != std::string::npos) return sc;
  }
  return std::nullopt;
}

// What a run left: the target's content and attributes, and the other names in its directory.
struct State {
  std::optional<std::string> content;
  uid_t uid = 0;
  mode_t mode = 0;
  std::vector<std::string> others;
};

[[nodiscard]] State Observe() {
  State s;
  s.content = ReadFile(kTarget);
  struct stat st;
  if (::lstat(kTarget, &st) == 0) {
    s.uid = st.st_uid;
    s.mode = st.st_mode & 07777;
  }
  for (const auto& e : std::filesystem::directory_iterator(kDir)) {
    if (e.path() != kTarget) s.others.push_back(e.path().filename().string());
  }
  return s;
}

struct Initial {
  const char* what;
  std::optional<std::string> content;  // nullopt: the file is missing
  std::string expected;                // after setting key to "new"
};

void Prepare(const Initial& initial) {
  std::filesystem::remove_all(kDir);
  ASSERT_TRUE(std::filesystem::create_directory(kDir));
  if (!initial.content) return;
  {
    std::ofstream out(kTarget, std::ios::binary);
    out << *initial.content;
  }
  ASSERT_EQ(::chown(kTarget, kOwner, kOwner), 0);
  ASSERT_EQ(::chmod(kTarget, kMode), 0);
}

// The attributes a file holding `content` must have: the old file's, or for a file that the call
// created, root's with the default mode under umask 022.
void ExpectAttributes(const Initial& initial, const State& s) {
  if (!s.content) return;
  if (initial.content) {
    EXPECT_EQ(s.uid, kOwner);
    EXPECT_EQ(s.mode, kMode);
  } else {
    EXPECT_EQ(s.uid, 0u);
    EXPECT_EQ(s.mode, 0644u);
  }
}

struct Fault {
  const char* name;
  const char* action;  // strace inject action
  bool kill;
};

TEST(RewriteCrashConsistency, EveryFaultAtEverySystemCall) {
  SIM_REQUIRE_ROOT();
  const std::optional<std::string> tool = ReadFile(KV_REWRITE_TOOL);
  ASSERT_TRUE(tool.has_value()) << KV_REWRITE_TOOL;
  sim::Scenario scenario;
  scenario.volumes = {};
  scenario.install_updater = false;
  scenario.run_timeout_s = 600;
  std::string error;
  const auto box = sim::Sandbox::Create(scenario, &error);
  ASSERT_TRUE(box) << error;
  ASSERT_TRUE(box->WriteFile(kTool, *tool, 0755));

  sim::RunInSandbox(*box, [] {
    ::umask(022);
    const Initial initials[] = {
        {"existing file", "a=1\nextramsg=\"old\"\n# note\nz=9\n", "a=1\nextramsg=\"new\"\n# note\nz=9\n"},
        {"no final newline", "a=1\nz=9", "a=1\nz=9\nextramsg=\"new\"\n"},
        {"missing file", std::nullopt, "extramsg=\"new\"\n"},
    };
    const Fault faults[] = {
        {"kill", "signal=KILL", true},
        {"ENOSPC", "error=ENOSPC", false},
        {"EIO", "error=EIO", false},
        {"EINTR", "error=EINTR", false},
    };
    const std::vector<std::string> call = {kTool, kTarget, "extramsg", "new"};
    auto traced = [&](const std::vector<std::string>& strace_args) {
      std::vector<std::string> argv = {"/usr/bin/strace", "-qq", "-o", kTrace};
      argv.insert(argv.end(), strace_args.begin(), strace_args.end());
      argv.push_back("--");
      argv.insert(argv.end(), call.begin(), call.end());
      return Spawn(argv);
    };

    for (const Initial& initial : initials) {
      SCOPED_TRACE(initial.what);
      // A clean run shows the call's system calls, and that the directory is synced after the
      // new file is put in place.
      Prepare(initial);
      ASSERT_EQ(traced({}), 0);
      const std::string clean = ReadFile(kTrace).value_or("");
      const std::vector<Syscall> window = CallsBetweenMarkers(clean);
      ASSERT_FALSE(window.empty()) << clean;
      const auto placed = std::find_if(window.begin(), window.end(), [](const Syscall& s) {
        return s.name == "rename" || s.name == "renameat2" || s.name == "link";
      });
      EXPECT_NE(placed, window.end()) << "the file was not put in place by a rename or link:\n" << clean;
      EXPECT_TRUE(std::any_of(placed, window.end(), [](const Syscall& s) { return s.name == "fsync"; }))
          << "no sync after the new file was put in place:\n" << clean;

      for (const Syscall& sc : window) {
        for (const Fault& fault : faults) {
          SCOPED_TRACE(sc.name + "#" + std::to_string(sc.nth) + " " + fault.name);
          Prepare(initial);
          const std::string inject =
              "inject=" + sc.name + ":" + fault.action + ":when=" + std::to_string(sc.nth);
          const int status = traced({"-e", inject});
          const std::string trace = ReadFile(kTrace).value_or("");
          const std::optional<Syscall> hit = HitCall(trace, fault.kill);
          ASSERT_TRUE(hit && hit->name == sc.name && hit->nth == sc.nth) << "the fault missed its call:\n" << trace;
          const State s = Observe();
          const bool is_old = s.content == initial.content;
          const bool is_new = s.content == initial.expected;
          EXPECT_TRUE(is_old || is_new) << s.content.value_or("(missing)");
          ExpectAttributes(initial, s);

          const std::string out = ReadFile(kOut).value_or("");
          if (fault.kill) {
            EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
                        (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL))
                << status;
          } else {
            // The call ran to its end and reported what is on disk; only a kill may leave a
            // temporary file behind.
            EXPECT_EQ(status, 0) << out;
            EXPECT_TRUE((out.rfind("1 ", 0) == 0 && is_new) || (out.rfind("-1 ", 0) == 0 && is_old)) << out;
            EXPECT_TRUE(s.others.empty()) << s.others.front();
          }

          // The next call, without faults, succeeds.
          ASSERT_EQ(Spawn(call), 0);
          EXPECT_EQ(ReadFile(kOut).value_or("").rfind("1 ", 0), 0u);
          const State next = Observe();
          EXPECT_EQ(next.content, initial.expected);
          ExpectAttributes(initial, next);
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  });
}

}  // namespace
