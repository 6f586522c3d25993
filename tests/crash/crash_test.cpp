// Crash consistency of the program's file writes: one write (crash-tool) is run under strace
// inside the appliance, once for every system call it makes and every fault: killed on entering
// the call, or the call failing with ENOSPC, EIO or EINTR. After each run the file holds its old
// or its new content (a missing file is missing or complete), with its owner and mode; a result
// reported matches the content; nothing but a killed run leaves a temporary file; and the next
// write succeeds. Held here so that later writers of these files are held to it.
#include "sim/sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr char kTool[] = "/usr/local/bin/crash-tool";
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
    if (argv[0] == "/usr/bin/strace") {
      // A sanitized tool: the leak checker cannot work under a tracer.
      const char* asan = std::getenv("ASAN_OPTIONS");
      const std::string options = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
      ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    }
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

// The sanitizers' allocator ends the process when the kernel refuses it memory; that is the
// runtime's choice, not the write's, so a sanitized tool is not faulted in those calls.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kSanitizedTool = true;
#else
constexpr bool kSanitizedTool = false;
#endif

[[nodiscard]] bool IsMemoryManagement(const std::string& name) {
  return name == "mmap" || name == "munmap" || name == "mprotect" || name == "madvise" || name == "mremap" ||
         name == "brk";
}

struct Fault {
  const char* name;
  const char* action;  // strace inject action
  bool kill;
};

constexpr Fault kFaults[] = {
    {"kill", "signal=KILL", true},
    {"ENOSPC", "error=ENOSPC", false},
    {"EIO", "error=EIO", false},
    {"EINTR", "error=EINTR", false},
};

// The write under test, for one initial state of its file.
struct Subject {
  std::vector<std::string> call;              // the crash-tool command
  std::function<void()> prepare;              // lays out the initial state
  // Checks what one faulted run left (status is the wait status of strace, out the tool's output).
  std::function<void(const Fault&, int status, const std::string& out)> check_run;
  std::function<void(const std::string& out)> check_next;  // after the next, unfaulted, call
};

// Runs the subject's call once cleanly under strace and returns the write's system calls, then
// once for every fault at each of them.
std::vector<Syscall> ForEveryFault(const Subject& subject) {
  auto traced = [&](const std::vector<std::string>& strace_args) {
    std::vector<std::string> argv = {"/usr/bin/strace", "-qq", "-o", kTrace};
    argv.insert(argv.end(), strace_args.begin(), strace_args.end());
    argv.push_back("--");
    argv.insert(argv.end(), subject.call.begin(), subject.call.end());
    return Spawn(argv);
  };
  subject.prepare();
  EXPECT_EQ(traced({}), 0);
  const std::string clean = ReadFile(kTrace).value_or("");
  const std::vector<Syscall> window = CallsBetweenMarkers(clean);
  EXPECT_FALSE(window.empty()) << clean;

  for (const Syscall& sc : window) {
    if (kSanitizedTool && IsMemoryManagement(sc.name)) continue;
    for (const Fault& fault : kFaults) {
      SCOPED_TRACE(sc.name + "#" + std::to_string(sc.nth) + " " + fault.name);
      subject.prepare();
      const int status = traced({"-e", "inject=" + sc.name + ":" + fault.action + ":when=" + std::to_string(sc.nth)});
      const std::string trace = ReadFile(kTrace).value_or("");
      const std::optional<Syscall> hit = HitCall(trace, fault.kill);
      EXPECT_TRUE(hit && hit->name == sc.name && hit->nth == sc.nth) << "the fault missed its call:\n" << trace;
      if (fault.kill) {
        EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
                    (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL))
            << status;
      } else {
        EXPECT_EQ(status, 0) << "the write did not run to its end";
      }
      subject.check_run(fault, status, ReadFile(kOut).value_or(""));
      EXPECT_EQ(Spawn(subject.call), 0);
      subject.check_next(ReadFile(kOut).value_or(""));
      if (::testing::Test::HasFailure()) return window;
    }
  }
  return window;
}

// A throwaway appliance with the crash tool installed.
class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::optional<std::string> tool = ReadFile(CRASH_TOOL);
    ASSERT_TRUE(tool.has_value()) << CRASH_TOOL;
    sim::Scenario scenario;
    scenario.volumes = {};
    scenario.install_updater = false;
    scenario.run_timeout_s = 600;
    std::string error;
    box_ = sim::Sandbox::Create(scenario, &error);
    ASSERT_TRUE(box_) << error;
    ASSERT_TRUE(box_->WriteFile(kTool, *tool, 0755));
  }
  std::unique_ptr<sim::Sandbox> box_;
};

TEST_F(CrashTest, KeyValueRewrite) {
  sim::RunInSandbox(*box_, [] {
    ::umask(022);
    const Initial initials[] = {
        {"existing file", "a=1\nextramsg=\"old\"\n# note\nz=9\n", "a=1\nextramsg=\"new\"\n# note\nz=9\n"},
        {"no final newline", "a=1\nz=9", "a=1\nz=9\nextramsg=\"new\"\n"},
        {"missing file", std::nullopt, "extramsg=\"new\"\n"},
    };
    for (const Initial& initial : initials) {
      SCOPED_TRACE(initial.what);
      Subject subject;
      subject.call = {kTool, "kv", kTarget, "extramsg", "new"};
      subject.prepare = [&] { Prepare(initial); };
      subject.check_run = [&](const Fault& fault, int, const std::string& out) {
        const State s = Observe();
        const bool is_old = s.content == initial.content;
        const bool is_new = s.content == initial.expected;
        EXPECT_TRUE(is_old || is_new) << s.content.value_or("(missing)");
        ExpectAttributes(initial, s);
        if (fault.kill) return;
        // The call reported what is on disk, and removed its temporary file.
        EXPECT_TRUE((out.rfind("1 ", 0) == 0 && is_new) || (out.rfind("-1 ", 0) == 0 && is_old)) << out;
        EXPECT_TRUE(s.others.empty()) << s.others.front();
      };
      subject.check_next = [&](const std::string& out) {
        EXPECT_EQ(out.rfind("1 ", 0), 0u) << out;
        const State next = Observe();
        EXPECT_EQ(next.content, initial.expected);
        ExpectAttributes(initial, next);
      };
      const std::vector<Syscall> window = ForEveryFault(subject);

      // The new file is put in place by a rename or a link, and its directory synced after that.
      const auto placed = std::find_if(window.begin(), window.end(), [](const Syscall& s) {
        return s.name == "rename" || s.name == "renameat2" || s.name == "link";
      });
      EXPECT_NE(placed, window.end()) << "the file was not put in place by a rename or link";
      EXPECT_TRUE(std::any_of(placed, window.end(), [](const Syscall& s) { return s.name == "fsync"; }))
          << "no sync after the new file was put in place";
    }
  });
}

TEST_F(CrashTest, ProgressRecord) {
  sim::RunInSandbox(*box_, [] {
    ::umask(022);
    const char* progress = "/tmp/update.progress";
    const std::string record = "A:10:      ";
    struct Case {
      const char* what;
      std::optional<std::string> before;
      std::string after;
    };
    const Case cases[] = {
        // The first record of a run: the file is missing, or there with the whole record.
        {"first record", std::nullopt, record},
        // Later records overwrite in place: the old record or the new one over it.
        {"later record", "C:100:      ", "A:10:       "},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      auto leftovers = [] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator("/tmp")) {
          const std::string name = e.path().filename().string();
          if (name.rfind("update.progress.", 0) == 0) names.push_back(name);
        }
        return names;
      };
      Subject subject;
      subject.call = {kTool, "progress", "A", "10"};
      subject.prepare = [&] {
        std::filesystem::remove(progress);
        for (const std::string& name : leftovers()) std::filesystem::remove("/tmp/" + name);
        if (c.before) {
          std::ofstream(progress, std::ios::binary) << *c.before;
        }
      };
      subject.check_run = [&](const Fault& fault, int, const std::string&) {
        const std::optional<std::string> now = ReadFile(progress);
        EXPECT_TRUE(now == c.before || now == c.after) << now.value_or("(missing)");
        struct stat st;
        if (now && ::stat(progress, &st) == 0) {
          EXPECT_EQ(st.st_mode & 07777, 0644u);
        }
        if (!fault.kill) {
          EXPECT_TRUE(leftovers().empty()) << leftovers().front();
        }
      };
      subject.check_next = [&](const std::string&) { EXPECT_EQ(ReadFile(progress), c.after); };
      const std::vector<Syscall> window = ForEveryFault(subject);
      if (!c.before) {
        EXPECT_TRUE(std::any_of(window.begin(), window.end(),
                                [](const Syscall& s) { return s.name == "renameat2" || s.name == "link"; }))
            << "the first record was not put in place whole";
      }
    }
  });
}

}  // namespace
