// Running code inside an appliance sandbox: programs (Run, RunUpdater, RunInteractive), test
// bodies with their GoogleTest results relayed to the calling test (RunInSandbox), and reading
// files out of a disk's filesystem (ReadDiskFile).
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/internal.h"
#include "sim/sandbox.h"
#include "sim/util.h"

namespace sim {
namespace {

using detail::ErrnoText;
using detail::Fd;
using Clock = std::chrono::steady_clock;

// Returns a descriptor that polls readable once the process exits, or -1 if the syscall fails;
// Collect uses it to notice when the middle process ends.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Exit code, or 128+signal.
int DecodeStatus(int status) {
  // A child killed by SIGKILL (9) yields 128 + 9 = 137, the value a shell would show; a status
  // that is neither an exit nor a signal gives -1.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Blocks until pid ends, retrying when a signal interrupts the wait; any other waitpid error (such
// as a pid already reaped) gives -1.
int WaitStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return DecodeStatus(status);
}

void ResetSignals() {
  // The forked program inherits the test process's dispositions and mask, and exec keeps ignored
  // signals and the mask, so both are reset; signals that cannot be changed just fail silently.
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Both ends are close-on-exec so they never leak into an executed program; the Fd objects take
// ownership.
bool MakePipe(Fd* rd, Fd* wr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  rd->Reset(fds[0]);
  wr->Reset(fds[1]);
  return true;
}

// Appends what is available on fd; false at end of file.
bool ReadSome(int fd, std::string* out) {
  // Reads until the non-blocking descriptor would block, so one poll wakeup drains everything
  // buffered; returns true on EAGAIN (still open) and false on end of file (n == 0) or any other
  // error.
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// Collects the pipes of a child until it exits (pidfd readable) or the deadline passes. Data
// still buffered when it has exited is read too; descendants that keep a pipe open do not
// hold the caller. Returns false on timeout.
bool Collect(int child_pidfd, std::vector<std::pair<int, std::string*>> pipes, Clock::time_point deadline) {
  // Non-blocking mode lets ReadSome stop at EAGAIN instead of waiting for a writer that may never
  // write.
  for (auto& [fd, out] : pipes) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // A pipe that reached end of file is dropped from the poll set; left in, its POLLHUP would wake
  // poll at once on every pass.
  std::vector<bool> open(pipes.size(), true);
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<size_t> index;
    for (size_t i = 0; i < pipes.size(); ++i) {
      if (!open[i]) continue;
      fds.push_back({pipes[i].first, POLLIN, 0});
      index.push_back(i);
    }
    // The pidfd is always the last entry, which is why the read loop below stops one short of the
    // end.
    fds.push_back({child_pidfd, POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The deadline is checked before each poll, so a deadline already passed returns false even
    // before anything was read.
    if (left <= 0) return false;
    // The remaining milliseconds are clamped to INT_MAX because poll takes an int timeout.
    const int r = poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (r < 0 && errno != EINTR) return false;
    // An interrupted or timed-out poll goes round again, and the deadline check at the top ends
    // the loop.
    if (r <= 0) continue;
    for (size_t k = 0; k + 1 < fds.size(); ++k) {
      if (fds[k].revents != 0 && !ReadSome(fds[k].fd, pipes[index[k]].second)) open[index[k]] = false;
    }
    // Once the child has exited, one last non-blocking drain picks up data still buffered, then
    // the function returns true even if a descendant keeps a write end open.
    if (fds.back().revents != 0) {
      for (size_t i = 0; i < pipes.size(); ++i) {
        if (open[i]) (void)ReadSome(pipes[i].first, pipes[i].second);
      }
      return true;
    }
  }
}

// Reports the result through GoogleTest's assertion helper as if an assertion had failed at
// file:line in the calling thread; assigning the Message is what triggers the report, and an empty
// file name is passed as null so the report carries no location.
void Relay(::testing::TestPartResult::Type type, const std::string& file, int line, const std::string& message) {
  ::testing::internal::AssertHelper(type, file.empty() ? nullptr : file.c_str(), line, message.c_str()) =
      ::testing::Message();
}

// Frames of relayed results: "<type> <line> <file length> <message length>\n<file><message>".
std::string EncodeResult(int type, int line, std::string_view file, std::string_view message) {
  std::string frame = std::to_string(type) + " " + std::to_string(line) + " " + std::to_string(file.size()) + " " +
                      std::to_string(message.size()) + "\n";
  frame += file;
  frame += message;
  return frame;
}

}  // namespace

std::string Sandbox::EnterNamespaces() const {
  // Changes the calling process for good, so every caller in this file runs it in a forked child;
  // it returns "" on success or text naming the failing step.
  if (setns(ipc_ns_fd_, CLONE_NEWIPC) != 0) return ErrnoText("setns ipc");
  if (setns(uts_ns_fd_, CLONE_NEWUTS) != 0) return ErrnoText("setns uts");
  if (setns(net_ns_fd_, CLONE_NEWNET) != 0) return ErrnoText("setns net");
  // Joining the PID namespace affects only children forked afterwards, which is why each caller
  // forks once more after this call.
  if (setns(pid_ns_fd_, CLONE_NEWPID) != 0) return ErrnoText("setns pid");
  if (setns(mnt_ns_fd_, CLONE_NEWNS) != 0) return ErrnoText("setns mnt");
  // root_fd_ refers to init's root, so changing to it and calling chroot(".") makes the appliance
  // root this process's root; chdir("/") then leaves no working directory outside it.
  if (fchdir(root_fd_) != 0 || chroot(".") != 0 || chdir("/") != 0) return ErrnoText("enter the appliance root");
  return "";
}

RunResult Sandbox::RunProgram(const std::vector<std::string>& argv, const std::string& cwd,
                              const std::vector<std::string>& extra_env, bool interactive) {
  // Work is split over three processes: the caller collects output, a middle process enters the
  // namespaces, and its child, which lands in the sandbox's PID namespace, executes the program.
  RunResult result;
  if (argv.empty()) {
    // An empty command gets status 127, the code a shell uses for a command it cannot find.
    result.status = 127;
    result.err = "oxn-sim: empty command\n";
    return result;
  }
  char scale[64];
  // %.17g writes the double with enough digits to read back exactly the same value.
  std::snprintf(scale, sizeof scale, "%s=%.17g", kSleepScaleVar, scenario_.sleep_scale);
  // The environment is built from scratch: a fixed PATH, the preloaded shim and the sleep scale;
  // nothing from the caller passes through except TERM for interactive runs.
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", std::string("LD_PRELOAD=") + kShimPath, scale};
#ifdef SIM_SANITIZED
  // A sanitized program sees the preloaded shim before its runtime; allow that.
  env.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
#endif
  if (interactive && std::getenv("TERM") != nullptr) env.push_back(std::string("TERM=") + std::getenv("TERM"));
  for (const std::string& entry : extra_env) {
    // The name keeps its '=' so that "PATH=/x" replaces only the default "PATH=" entry; an entry
    // with no '=' makes find return npos, npos + 1 wraps to 0, the name is "" and every earlier
    // entry is erased.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(entry);
  }

  // Besides stdout and stderr, a third pipe carries the program's pid from the middle process back
  // to the caller.
  Fd out_rd, out_wr, err_rd, err_wr, pid_rd, pid_wr;
  if (!MakePipe(&out_rd, &out_wr) || !MakePipe(&err_rd, &err_wr) || !MakePipe(&pid_rd, &pid_wr)) {
    result.err = ErrnoText("oxn-sim: pipe") + "\n";
    return result;
  }
  // Flushing stdio before fork keeps buffered output from being written a second time by the
  // children.
  std::fflush(nullptr);
  const pid_t middle = fork();
  if (middle < 0) {
    result.err = ErrnoText("oxn-sim: fork") + "\n";
    return result;
  }
  if (middle == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Interactive runs report setup errors on the inherited stderr; otherwise they go into the err
    // pipe and so end up in result.err.
    const int report_fd = interactive ? 2 : err_wr.get();
    const std::string error = EnterNamespaces();
    if (!error.empty()) {
      (void)detail::WriteAll(report_fd, "oxn-sim: " + error + "\n");
      // 125 marks a failure of the sandbox itself, distinct from 127 for a program that cannot be
      // entered or executed.
      _exit(125);
    }
    const pid_t program = fork();
    if (program < 0) {
      (void)detail::WriteAll(report_fd, ErrnoText("oxn-sim: fork") + "\n");
      _exit(125);
    }
    if (program == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The program also dies with the middle process, so killing the middle process on timeout
      // takes the program with it.
      ResetSignals();
      if (!interactive) {
        // Its own process group lets the timeout kill reach the program's descendants through
        // kill(-program); stdin comes from /dev/null.
        setpgid(0, 0);
        const int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_wr.get(), 1) < 0 || dup2(err_wr.get(), 2) < 0) _exit(125);
      }
      // Closes every descriptor above stdio, including the pipe ends and anything else the test
      // process had open.
      close_range(3, UINT_MAX, 0);
      if (chdir(cwd.c_str()) != 0) {
        dprintf(2, "oxn-sim: cannot enter %s: %s\n", cwd.c_str(), std::strerror(errno));
        _exit(127);
      }
      // putenv keeps pointers into env rather than copies, which holds here because env lives in
      // this process until exec replaces it.
      clearenv();
      for (std::string& entry : env) putenv(entry.data());
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      // execvp searches the PATH just installed, inside the appliance root.
      execvp(args[0], args.data());
      dprintf(2, "oxn-sim: cannot execute %s: %s\n", args[0], std::strerror(errno));
      _exit(127);
    }
    // The middle process drops its write ends so that end of file on the pipes depends only on the
    // program and its descendants.
    out_wr.Reset();
    err_wr.Reset();
    (void)detail::WriteAll(pid_wr.get(), std::to_string(program));
    // The pid is as seen by the middle process, which stayed in the caller's PID namespace, so the
    // caller can signal it directly.
    pid_wr.Reset();
    // The middle process exits with the program's decoded status, so a program killed by signal 9
    // makes it exit with 137, which the caller decodes again unchanged.
    _exit(WaitStatus(program));
  }
  // The caller must close its own write ends too, or the reads below would never see end of file.
  out_wr.Reset();
  err_wr.Reset();
  pid_wr.Reset();
  std::string pid_text;
  (void)detail::ReadAll(pid_rd.get(), &pid_text);
  // A middle process that failed before sending the pid closes the pipe empty, leaving program at
  // -1.
  const pid_t program = pid_text.empty() ? -1 : static_cast<pid_t>(std::atoi(pid_text.c_str()));

  // Interactive runs share the caller's terminal, capture nothing and have no timeout.
  if (interactive) {
    result.status = WaitStatus(middle);
    return result;
  }
  Fd middle_fd(PidfdOpen(middle));  // cannot fail for a child that has not been reaped
  const auto deadline = Clock::now() + std::chrono::seconds(scenario_.run_timeout_s);
  if (!Collect(middle_fd.get(), {{out_rd.get(), &result.out}, {err_rd.get(), &result.err}}, deadline)) {
    // The program > 0 guard matters because -program with program at -1 would be 1 and signal
    // process 1.
    if (program > 0) kill(-program, SIGKILL);
    kill(middle, SIGKILL);
    result.err += "oxn-sim: killed after " + std::to_string(scenario_.run_timeout_s) + " s\n";
  }
  // Reaps the middle process in every case, including after the kill.
  result.status = WaitStatus(middle);
  return result;
}

RunResult Sandbox::Run(const std::vector<std::string>& argv, const std::string& cwd,
                       const std::vector<std::string>& extra_env) {
  // Runs non-interactively: output captured, stdin from /dev/null, killed after the scenario's
  // timeout.
  return RunProgram(argv, cwd, extra_env, false);
}

RunResult Sandbox::RunUpdater(const std::vector<std::string>& options) {
  // The updater runs from the update directory with that directory as its working directory;
  // options follow the program path.
  std::vector<std::string> argv = {scenario_.update_dir + "/updater"};
  argv.insert(argv.end(), options.begin(), options.end());
  return RunProgram(argv, scenario_.update_dir, {}, false);
}

int Sandbox::RunInteractive(const std::vector<std::string>& argv, const std::string& cwd) {
  // Output goes straight to the caller's terminal, so only the status is returned.
  return RunProgram(argv, cwd, {}, true).status;
}

std::optional<std::string> Sandbox::ReadDiskFile(const std::string& dev_path, const std::string& path) {
  // Returns nullopt when dev_path names no scenario disk, when the pipe or fork fails, or when the
  // child exits with anything but 0; partial content is then discarded.
  const auto disk = std::find_if(scenario_.disks.begin(), scenario_.disks.end(),
                                 [&](const Disk& d) { return d.dev_path == dev_path; });
  if (disk == scenario_.disks.end()) return std::nullopt;
  Fd rd, wr;
  if (!MakePipe(&rd, &wr)) return std::nullopt;
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    // A private copy of the appliance's mount table: the peek mount dies with this process.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // unshare after entering gives this child its own copy of the appliance's mount table, and
    // making it recursively private keeps the peek mount from propagating back into the appliance.
    if (!EnterNamespaces().empty() || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      _exit(2);
    }
    // Read-only first; a device that the appliance has mounted read-write refuses that with
    // EBUSY, and a second read-write mount then shares its live superblock.
    const std::string other = disk->fs_type == "ext4" ? "ext2" : "ext4";
    bool mounted = false;
    for (const std::string& type : {disk->fs_type, other}) {
      // For ext4, noload skips loading the journal, so the read-only mount does not replay it onto
      // the device.
      if (mount(dev_path.c_str(), kPeekDir, type.c_str(), MS_RDONLY, type == "ext4" ? "noload" : nullptr) == 0 ||
          mount(dev_path.c_str(), kPeekDir, type.c_str(), 0, nullptr) == 0) {
        mounted = true;
        break;
      }
    }
    // Exit codes 1 to 3 tell the failing steps apart, though the parent only checks for zero.
    if (!mounted) _exit(3);
    Fd peek(open(kPeekDir, O_PATH | O_DIRECTORY | O_CLOEXEC));
    Fd file(detail::OpenInRoot(peek.get(), path, O_RDONLY));
    std::string content;
    if (!file.valid() || !detail::ReadAll(file.get(), &content)) _exit(1);
    _exit(detail::WriteAll(wr.get(), content) ? 0 : 1);
  }
  // The parent closes its write end so ReadAll ends when the child exits.
  wr.Reset();
  std::string content;
  (void)detail::ReadAll(rd.get(), &content);
  if (WaitStatus(child) != 0) return std::nullopt;
  return content;
}

// The body runs in a forked child inside the sandbox; its GoogleTest results come back as
// EncodeResult frames over the pipe and are replayed in the calling test, so assertions in the
// body count for the caller.
void RunInSandbox(Sandbox& sandbox, const std::function<void()>& fn) {
  Fd rd, wr;
  if (!MakePipe(&rd, &wr)) {
    // Errors in the caller are reported at this file's location as fatal failures.
    Relay(::testing::TestPartResult::kFatalFailure, __FILE__, __LINE__, ErrnoText("RunInSandbox: pipe"));
    return;
  }
  std::fflush(nullptr);
  const pid_t middle = fork();
  if (middle < 0) {
    Relay(::testing::TestPartResult::kFatalFailure, __FILE__, __LINE__, ErrnoText("RunInSandbox: fork"));
    return;
  }
  if (middle == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::string error = sandbox.EnterNamespaces();
    if (!error.empty()) {
      (void)detail::WriteAll(wr.get(), EncodeResult(::testing::TestPartResult::kFatalFailure, 0, "",
                                                    "RunInSandbox: cannot enter the sandbox: " + error));
      // Exits 0 after sending the failure frame so that the caller reports this frame rather than
      // an abnormal status as well.
      _exit(0);
    }
    // If this fork fails, only the middle process continues and exits with 125, which the caller
    // reports as an abnormal end.
    const pid_t body = fork();
    if (body == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // inside_ stops this copy of the sandbox from tearing anything down and makes HostPath
      // return paths unchanged, since the body already sees the appliance root.
      sandbox.inside_ = true;
      ::testing::TestPartResultArray results;
      {
        // Both: the calling test may itself intercept the current thread's results, and that
        // per-thread reporter would win over a global one.
        ::testing::ScopedFakeTestPartResultReporter all_threads(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        ::testing::ScopedFakeTestPartResultReporter this_thread(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        // A fatal assertion in fn returns from fn, so control still reaches the encoding below.
        fn();
      }
      // Every recorded result is encoded, successes included; the caller skips kSuccess when
      // replaying.
      std::string frames;
      for (int i = 0; i < results.size(); ++i) {
        const ::testing::TestPartResult& r = results.GetTestPartResult(i);
        frames += EncodeResult(r.type(), r.line_number(), r.file_name() ? r.file_name() : "", r.message());
      }
      (void)detail::WriteAll(wr.get(), frames);
      // _exit skips destructors and atexit handlers, so stdio buffers are flushed by hand first.
      std::fflush(nullptr);
      _exit(0);
    }
    // The middle process drops its write end so end of file arrives once the body exits.
    wr.Reset();
    _exit(body < 0 ? 125 : WaitStatus(body));
  }
  // Without this close the caller's own write end would keep the pipe open and Collect would never
  // see end of file.
  wr.Reset();
  Fd middle_fd(PidfdOpen(middle));
  std::string frames;
  const int timeout = sandbox.scenario().run_timeout_s;
  const bool finished = Collect(middle_fd.get(), {{rd.get(), &frames}}, Clock::now() + std::chrono::seconds(timeout));
  if (!finished) kill(middle, SIGKILL);  // the body dies with it (parent-death signal)
  const int status = WaitStatus(middle);

  // Example: "1 42 4 3\na.ccx\ny" has its newline at 8, file = the 4 bytes from 9, message = the 3
  // bytes from 13, and pos moves to 16.
  size_t pos = 0;
  while (pos < frames.size()) {
    const size_t eol = frames.find('\n', pos);
    int type = 0, line = 0;
    size_t file_len = 0, msg_len = 0;
    // A header that does not parse or a frame cut short (for example by a body killed while
    // writing) ends parsing with one garbled-result failure; frames already parsed have been
    // relayed.
    if (eol == std::string::npos ||
        std::sscanf(frames.c_str() + pos, "%d %d %zu %zu", &type, &line, &file_len, &msg_len) != 4 ||
        eol + 1 + file_len + msg_len > frames.size()) {
      Relay(::testing::TestPartResult::kNonFatalFailure, __FILE__, __LINE__, "RunInSandbox: garbled result");
      break;
    }
    const std::string file = frames.substr(eol + 1, file_len);
    const std::string message = frames.substr(eol + 1 + file_len, msg_len);
    pos = eol + 1 + file_len + msg_len;
    if (type != ::testing::TestPartResult::kSuccess) {
      Relay(static_cast<::testing::TestPartResult::Type>(type), file, line, message);
    }
  }
  // The timeout is reported after whatever results arrived; a status over 128 also names the
  // signal, so status 139 reads "signal 11".
  if (!finished) {
    Relay(::testing::TestPartResult::kFatalFailure, __FILE__, __LINE__,
          "RunInSandbox: the sandboxed body did not finish within " + std::to_string(timeout) + " s");
  } else if (status != 0) {
    Relay(::testing::TestPartResult::kFatalFailure, __FILE__, __LINE__,
          "RunInSandbox: the sandboxed body ended abnormally (status " + std::to_string(status) +
              (status > 128 ? ", signal " + std::to_string(status - 128) : std::string()) + ")");
  }
}

void RunInSandbox(const Scenario& scenario, const std::function<void()>& fn) {
  // The sandbox lives only for this call and is destroyed after the body has finished and been
  // reaped.
  std::string error;
  std::unique_ptr<Sandbox> sandbox = Sandbox::Create(scenario, &error);
  if (!sandbox) {
    Relay(::testing::TestPartResult::kFatalFailure, __FILE__, __LINE__, "RunInSandbox: " + error);
    return;
  }
  RunInSandbox(*sandbox, fn);
}

void RunInSandbox(const Scenario& scenario, const std::function<void(Sandbox&)>& fn) {
  std::string error;
  std::unique_ptr<Sandbox> sandbox = Sandbox::Create(scenario, &error);
  if (!sandbox) {
    Relay(::testing::TestPartResult::kFatalFailure, __FILE__, __LINE__, "RunInSandbox: " + error);
    return;
  }
  Sandbox& sb = *sandbox;
  // The lambda hands the body the same sandbox object whose inside_ flag the child sets, so fn
  // sees it in its inside state.
  RunInSandbox(sb, [&sb, &fn] { fn(sb); });
}

}  // namespace sim
