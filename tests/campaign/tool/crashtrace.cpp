// oxn-crashtrace: runs a command under ptrace, follows its whole process tree and numbers the
// mutating system calls of the tree in one sequence (1, 2, ...). It can print that numbered list,
// and at a chosen number N either kill the whole tree, fail the call with ENOSPC or EIO (the
// call is skipped and returns the error), or freeze the tree, run a command (a power cut: copy a
// disk image while nothing moves) and then kill the tree.
//
//   oxn-crashtrace [--list FILE] [--at N (--kill | --enospc | --eio | --freeze CMD)]
//                  [--only CALL,CALL...] [--under PREFIX] -- COMMAND [ARG...]
//
// With --only and/or --under, N counts only the calls of those names and/or on a path that
// starts with PREFIX (e.g. the first data write to the boot partition: --only write,
// copy_file_range --under /tmp/bootmnt/ --at 1); the list still numbers every call.
//
// Counted calls: write, pwrite64, writev, pwritev, pwritev2, rename, renameat, renameat2,
// unlink, unlinkat, open, openat, openat2 and creat with O_CREAT or O_TRUNC, mkdir, mkdirat,
// rmdir, mount, move_mount (util-linux's mount attaches through the new mount interface),
// umount2, fsync, fdatasync, copy_file_range, sendfile, truncate, ftruncate. Not counted: calls
// on pipes, sockets, anonymous inodes and anything under /dev, /proc (except the kernel files
// under /proc/sys) and /.sim (the run's standard streams, syslog, /dev/null and the sandbox's own
// records); they change no stored file.
//
// The calls are caught with a seccomp filter that returns SECCOMP_RET_TRACE for the candidate
// calls only, so the tree runs at nearly full speed between them.
//
// Exit status: the command's (exit code, or 128 + signal); 137 when the tree was killed at N.
// The list file gets one line per counted call, "N<TAB>pid<TAB>call<TAB>detail", a line
// "hit N <action>" when N was reached, and "total N" at the end.
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

enum class Action { kNone, kKill, kEnospc, kEio, kFreeze };

struct Options {
  std::string list_path;
  long at = 0;
  Action action = Action::kNone;
  std::string freeze_command;
  std::set<std::string> only;
  std::string under;
  std::vector<std::string> command;
};

constexpr int kCandidates[] = {
    SYS_write,     SYS_pwrite64,  SYS_writev,     SYS_pwritev, SYS_pwritev2,  SYS_rename,
    SYS_renameat,  SYS_renameat2, SYS_unlink,     SYS_unlinkat, SYS_open,     SYS_openat,
    SYS_openat2,   SYS_creat,     SYS_mkdir,      SYS_mkdirat, SYS_rmdir,     SYS_mount,
    SYS_umount2,   SYS_fsync,     SYS_fdatasync,  SYS_copy_file_range,       SYS_sendfile,
    SYS_truncate,  SYS_ftruncate, SYS_move_mount};

const char* CallName(long nr) {
  switch (nr) {
    case SYS_write: return "write";
    case SYS_pwrite64: return "pwrite64";
    case SYS_writev: return "writev";
    case SYS_pwritev: return "pwritev";
    case SYS_pwritev2: return "pwritev2";
    case SYS_rename: return "rename";
    case SYS_renameat: return "renameat";
    case SYS_renameat2: return "renameat2";
    case SYS_unlink: return "unlink";
    case SYS_unlinkat: return "unlinkat";
    case SYS_open: return "open";
    case SYS_openat: return "openat";
    case SYS_openat2: return "openat2";
    case SYS_creat: return "creat";
    case SYS_mkdir: return "mkdir";
    case SYS_mkdirat: return "mkdirat";
    case SYS_rmdir: return "rmdir";
    case SYS_mount: return "mount";
    case SYS_umount2: return "umount2";
    case SYS_fsync: return "fsync";
    case SYS_fdatasync: return "fdatasync";
    case SYS_copy_file_range: return "copy_file_range";
    case SYS_sendfile: return "sendfile";
    case SYS_truncate: return "truncate";
    case SYS_ftruncate: return "ftruncate";
    case SYS_move_mount: return "move_mount";
    default: return "?";
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: oxn-crashtrace [--list FILE] [--at N (--kill | --enospc | --eio | --freeze CMD)] "
               "-- COMMAND [ARG...]\n");
  return 2;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--list" && i + 1 < argc) {
      o->list_path = argv[++i];
    } else if (a == "--at" && i + 1 < argc) {
      char* end = nullptr;
      o->at = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || o->at < 1) return false;
    } else if (a == "--kill") {
      o->action = Action::kKill;
    } else if (a == "--enospc") {
      o->action = Action::kEnospc;
    } else if (a == "--eio") {
      o->action = Action::kEio;
    } else if (a == "--only" && i + 1 < argc) {
      std::string_view names = argv[++i];
      while (!names.empty()) {
        const auto comma = names.find(',');
        o->only.emplace(names.substr(0, comma));
        names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
      }
    } else if (a == "--under" && i + 1 < argc) {
      o->under = argv[++i];
    } else if (a == "--freeze" && i + 1 < argc) {
      o->action = Action::kFreeze;
      o->freeze_command = argv[++i];
    } else {
      return false;
    }
  }
  for (; i < argc; ++i) o->command.emplace_back(argv[i]);
  if (o->command.empty()) return false;
  return (o->at == 0) == (o->action == Action::kNone);
}

// The seccomp filter: trace the candidate calls of x86-64, allow everything else.
bool InstallFilter() {
  std::vector<sock_filter> prog;
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  const size_t n = std::size(kCandidates);
  for (size_t i = 0; i < n; ++i) {
    // Match: jump over the remaining comparisons and the ALLOW to the TRACE at the end.
    const auto to_trace = static_cast<unsigned char>(n - i);
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(kCandidates[i]), to_trace, 0));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}

std::string ReadLink(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// A NUL-terminated string of the tracee (at most 4095 bytes), read in page-bounded pieces.
std::string ReadString(pid_t pid, std::uint64_t addr) {
  std::string out;
  if (addr == 0) return out;
  while (out.size() < 4096) {
    char buf[256];
    const std::uint64_t page_left = 4096 - (addr % 4096);
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(sizeof buf, page_left));
    iovec local{buf, want};
    iovec remote{reinterpret_cast<void*>(addr), want};
    const ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (n <= 0) break;
    const void* nul = std::memchr(buf, '\0', static_cast<size_t>(n));
    if (nul != nullptr) {
      out.append(buf, static_cast<size_t>(static_cast<const char*>(nul) - buf));
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
    addr += static_cast<std::uint64_t>(n);
  }
  return out;
}

std::string FdPath(pid_t pid, long fd) { return ReadLink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)); }

// The path as the call sees it: absolute, or joined to the directory descriptor or the cwd.
// A path through "/proc/self/fd/N" (how the boot lock mounts on a directory it opened) is
// shown as that descriptor's file.
std::string AtPath(pid_t pid, long dirfd, std::uint64_t addr) {
  const std::string path = ReadString(pid, addr);
  for (const std::string_view self : {"/proc/self/fd/", "/proc/thread-self/fd/"}) {
    if (path.starts_with(self)) return FdPath(pid, std::strtol(path.c_str() + self.size(), nullptr, 10));
  }
  if (path.starts_with("/")) return path;
  const std::string base = static_cast<int>(dirfd) == AT_FDCWD ? ReadLink("/proc/" + std::to_string(pid) + "/cwd")
                                                               : FdPath(pid, dirfd);
  return base + "/" + path;
}

// Kernel files under /proc/sys stay counted (the install reference count lives there).
bool Ignored(const std::string& target) {
  if (target.starts_with("/proc/sys/")) return false;
  for (const char* prefix : {"pipe:", "socket:", "anon_inode:", "/dev/", "/proc/", "/.sim/"}) {
    if (target.starts_with(prefix)) return true;
  }
  return target == "/dev" || target == "/proc" || target == "/.sim";
}

// Whether the call at this seccomp stop counts, with its description and the paths it changes.
bool Describe(pid_t pid, const __ptrace_syscall_info& info, std::string* detail, std::vector<std::string>* changed) {
  const auto& a = info.seccomp.args;
  const long nr = static_cast<long>(info.seccomp.nr);
  std::vector<std::string>& paths = *changed;
  switch (nr) {
    case SYS_write: case SYS_pwrite64: case SYS_writev: case SYS_pwritev: case SYS_pwritev2:
    case SYS_fsync: case SYS_fdatasync: case SYS_ftruncate:
      paths.push_back(FdPath(pid, static_cast<long>(a[0])));
      *detail = "fd " + std::to_string(static_cast<int>(a[0])) + " " + paths.back();
      break;
    case SYS_sendfile:
      paths.push_back(FdPath(pid, static_cast<long>(a[0])));
      *detail = "fd " + std::to_string(static_cast<int>(a[0])) + " " + paths.back() + " <- " +
                FdPath(pid, static_cast<long>(a[1]));
      break;
    case SYS_copy_file_range:
      paths.push_back(FdPath(pid, static_cast<long>(a[2])));
      *detail = "fd " + std::to_string(static_cast<int>(a[2])) + " " + paths.back() + " <- " +
                FdPath(pid, static_cast<long>(a[0]));
      break;
    case SYS_rename:
      paths = {AtPath(pid, AT_FDCWD, a[0]), AtPath(pid, AT_FDCWD, a[1])};
      *detail = paths[0] + " -> " + paths[1];
      break;
    case SYS_renameat: case SYS_renameat2:
      paths = {AtPath(pid, static_cast<long>(a[0]), a[1]), AtPath(pid, static_cast<long>(a[2]), a[3])};
      *detail = paths[0] + " -> " + paths[1];
      break;
    case SYS_unlink: case SYS_rmdir: case SYS_mkdir: case SYS_truncate:
      paths.push_back(AtPath(pid, AT_FDCWD, a[0]));
      *detail = paths.back();
      break;
    case SYS_unlinkat: case SYS_mkdirat:
      paths.push_back(AtPath(pid, static_cast<long>(a[0]), a[1]));
      *detail = paths.back();
      break;
    case SYS_creat:
      paths.push_back(AtPath(pid, AT_FDCWD, a[0]));
      *detail = paths.back() + " (creat)";
      break;
    case SYS_open: case SYS_openat: case SYS_openat2: {
      std::uint64_t flags = 0;
      if (nr == SYS_open) {
        flags = a[1];
        paths.push_back(AtPath(pid, AT_FDCWD, a[0]));
      } else {
        paths.push_back(AtPath(pid, static_cast<long>(a[0]), a[1]));
        if (nr == SYS_openat) {
          flags = a[2];
        } else {
          open_how how{};
          iovec local{&how, sizeof how};
          iovec remote{reinterpret_cast<void*>(a[2]), sizeof how};
          if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof how)) return false;
          flags = how.flags;
        }
      }
      if ((flags & (O_CREAT | O_TRUNC)) == 0) return false;
      *detail = paths.back() + (flags & O_CREAT ? " O_CREAT" : "") + (flags & O_TRUNC ? " O_TRUNC" : "");
      break;
    }
    case SYS_mount:
      paths.push_back(AtPath(pid, AT_FDCWD, a[1]));
      *detail = ReadString(pid, a[0]) + " on " + paths.back();
      break;
    case SYS_move_mount:  // how util-linux's mount attaches a filesystem made with fsopen/fsmount
      paths.push_back(AtPath(pid, static_cast<long>(a[2]), a[3]));
      *detail = "to " + paths.back();
      break;
    case SYS_umount2:
      paths.push_back(AtPath(pid, AT_FDCWD, a[0]));
      *detail = paths.back();
      break;
    default:
      return false;
  }
  for (const std::string& p : paths) {
    if (!Ignored(p)) return true;
  }
  return false;
}

class Tracer {
 public:
  explicit Tracer(const Options& o) : o_(o) {}

  int Run() {
    if (!o_.list_path.empty()) {
      list_ = std::fopen(o_.list_path.c_str(), "we");
      if (list_ == nullptr) {
        std::perror("oxn-crashtrace: list file");
        return 125;
      }
    }
    root_ = fork();
    if (root_ < 0) {
      std::perror("oxn-crashtrace: fork");
      return 125;
    }
    if (root_ == 0) Child();
    int status = 0;
    if (waitpid(root_, &status, __WALL) != root_ || !WIFSTOPPED(status)) {
      std::fprintf(stderr, "oxn-crashtrace: the child did not stop\n");
      return 125;
    }
    const long options = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                         PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, root_, nullptr, options) != 0) {
      std::perror("oxn-crashtrace: PTRACE_SETOPTIONS");
      kill(root_, SIGKILL);
      return 125;
    }
    live_.insert(root_);
    started_.insert(root_);
    Resume(root_, 0);
    Loop();
    if (list_ != nullptr) {
      std::fprintf(list_, "total %ld\n", count_);
      std::fclose(list_);
    }
    if (killed_) return 137;
    if (WIFEXITED(root_status_)) return WEXITSTATUS(root_status_);
    if (WIFSIGNALED(root_status_)) return 128 + WTERMSIG(root_status_);
    return 125;
  }

 private:
  [[noreturn]] void Child() {
    // A sanitized command cannot run its leak checker under a tracer.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(125);
    raise(SIGSTOP);
    if (!InstallFilter()) {
      std::perror("oxn-crashtrace: seccomp");
      _exit(125);
    }
    std::vector<char*> args;
    for (const std::string& a : o_.command) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::fprintf(stderr, "oxn-crashtrace: cannot execute %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }

  void Resume(pid_t pid, int sig) { (void)ptrace(PTRACE_CONT, pid, nullptr, sig); }

  void Gone(pid_t pid, int status) {
    live_.erase(pid);
    if (pid == root_) root_status_ = status;
  }

  void Loop() {
    for (;;) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, __WALL);
      if (pid < 0) {
        if (errno == EINTR) continue;
        return;  // ECHILD: no tracee left
      }
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
        Gone(pid, status);
        continue;
      }
      if (!WIFSTOPPED(status)) continue;
      live_.insert(pid);
      const int sig = WSTOPSIG(status);
      const int event = status >> 16;
      if (killed_) {
        kill(pid, SIGKILL);
        continue;
      }
      if (sig == SIGTRAP && event == PTRACE_EVENT_SECCOMP) {
        OnCall(pid);
        continue;
      }
      if (sig == SIGTRAP && event != 0) {  // fork, vfork, clone, exec
        unsigned long child = 0;
        if (event != PTRACE_EVENT_EXEC && ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child) == 0) {
          live_.insert(static_cast<pid_t>(child));
        }
        Resume(pid, 0);
        continue;
      }
      if (sig == SIGSTOP && started_.insert(pid).second) {  // a new tracee's first stop
        Resume(pid, 0);
        continue;
      }
      started_.insert(pid);
      Resume(pid, sig);
    }
  }

  void OnCall(pid_t pid) {
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0 || info.op != PTRACE_SYSCALL_INFO_SECCOMP) {
      Resume(pid, 0);
      return;
    }
    std::string detail;
    std::vector<std::string> paths;
    if (!Describe(pid, info, &detail, &paths)) {
      Resume(pid, 0);
      return;
    }
    ++count_;
    const char* name = CallName(static_cast<long>(info.seccomp.nr));
    if (list_ != nullptr) std::fprintf(list_, "%ld\t%d\t%s\t%s\n", count_, pid, name, detail.c_str());
    const bool selected =
        (o_.only.empty() || o_.only.count(name) != 0) &&
        (o_.under.empty() ||
         std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return p.starts_with(o_.under); }));
    if (selected) ++selected_;
    if (!selected || selected_ != o_.at) {
      Resume(pid, 0);
      return;
    }
    switch (o_.action) {
      case Action::kEnospc:
      case Action::kEio:
        Fail(pid, o_.action == Action::kEnospc ? ENOSPC : EIO);
        return;
      case Action::kFreeze:
        Note("freeze");
        Freeze(pid);
        RunFreezeCommand();
        KillAll();
        return;
      case Action::kKill:
        Note("kill");
        KillAll();
        return;
      case Action::kNone:
        Resume(pid, 0);
        return;
    }
  }

  void Note(const char* what) {
    if (list_ != nullptr) {
      std::fprintf(list_, "hit %ld %s\n", count_, what);
      std::fflush(list_);
    }
  }

  // Skips the call; it returns -err.
  void Fail(pid_t pid, int err) {
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) == 0) {
      regs.orig_rax = static_cast<unsigned long long>(-1);
      regs.rax = static_cast<unsigned long long>(-err);
      if (ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0) {
        Note(err == ENOSPC ? "enospc" : "eio");
        Resume(pid, 0);
        return;
      }
    }
    std::fprintf(stderr, "oxn-crashtrace: cannot fail the call of %d: %s\n", pid, std::strerror(errno));
    Note("fault-not-injected");
    Resume(pid, 0);
  }

  // Stops every other tracee (the one at the call is stopped already) and waits until each is.
  void Freeze(pid_t at) {
    std::set<pid_t> pending;
    for (const pid_t p : live_) {
      if (p != at && kill(p, SIGSTOP) == 0) pending.insert(p);
    }
    while (!pending.empty()) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, __WALL);
      if (pid < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
        Gone(pid, status);
        pending.erase(pid);
        continue;
      }
      live_.insert(pid);  // a stop of a just-created tracee leaves it stopped as well
      pending.erase(pid);
    }
  }

  void RunFreezeCommand() {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", o_.freeze_command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (list_ != nullptr) {
      std::fprintf(list_, "freeze-command %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
  }

  // SIGKILL to every tracee; stops seen afterwards (a tracee created meanwhile) get one too.
  void KillAll() {
    killed_ = true;
    for (const pid_t p : live_) kill(p, SIGKILL);
  }

  const Options& o_;
  FILE* list_ = nullptr;
  pid_t root_ = -1;
  int root_status_ = 0;
  long count_ = 0;
  long selected_ = 0;  // calls that count for --at
  bool killed_ = false;
  std::set<pid_t> live_;     // tracees not yet reaped
  std::set<pid_t> started_;  // tracees whose first stop was seen
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) return Usage();
  Tracer tracer(o);
  return tracer.Run();
}
