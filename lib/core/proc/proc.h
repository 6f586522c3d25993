// Process execution: fork with child-preparation options, run-and-wait with an argument list,
// pipes to and from children (with the process-wide list of open pipes), the matching close,
// retrying read/write wrappers, pid-file helpers and the switch to an executable's owner.
//
// Argument lists. The C library's variadic forms "NLIBCProcExecl(path, flags, args..., NULL)"
// and "NLIBCProcPopen(path, mode, args..., NULL)" are type-safe variadic templates here: every
// argument must convert to const char*. The program path becomes element 0 of the vector, the
// arguments follow, and the first null argument ends the list (anything after it is ignored).
// A trailing nullptr is therefore allowed but not needed; do not end the list with NULL, which
// is an integer constant in C++ and is rejected at compile time. Both templates build the
// vector on the caller's stack, so they never allocate.
//
//   NLIBCProcExecl("/bin/cp", 0xAB, "-af", src, dst);          // (/bin/cp, -af, src, dst)
//   NLIBCProcExeclQuiet("/bin/rm", "-rf", dir);                // flags 0xBB, slots 3-4 null
//   FILE* fp = NLIBCProcPopen("/usr/bin/cksum", "r", "-o", "3", name);
#pragma once

#include <sys/types.h>

#include <concepts>
#include <cstddef>
#include <cstdio>

// Fork options of NLIBCProcFork / NLIBCProcExecl; applied in the child in the order
// 0x80, 0x08, 0x02/0x04, 0x01, 0x04, 0x40, 0x20, 0x10.
enum : int {
  NLIBC_PROC_FORK_DEVNULL = 0x01,      // standard streams on "/dev/null"
  NLIBC_PROC_FORK_CLOSE_LOCKS = 0x02,  // close the file-lock table's files
  NLIBC_PROC_FORK_CLOSE_FDS = 0x04,    // as 0x02, and close descriptors 3 .. open-file limit - 1
  NLIBC_PROC_FORK_CLEAR_ENV = 0x08,    // clear the environment, keep PATH
  NLIBC_PROC_FORK_CHDIR_ROOT = 0x10,   // working directory "/"
  NLIBC_PROC_FORK_SETSID = 0x20,       // new session
  NLIBC_PROC_FORK_DETACH = 0x40,       // double fork: the grandchild continues
  NLIBC_PROC_FORK_RESET_NICE = 0x80,   // nice value back to 0
  NLIBC_PROC_EXEC_AS_OWNER = 0x100,    // NLIBCProcExecl only: run as the executable's owner
};

// Flushes all output streams and forks. Child: applies the options and returns 0. Parent:
// the child's pid; with 0x40, 1 when the intermediate process ended with status 0 (or was
// already reaped), else -1. Fork failure: -1 with 0x9700.
[[nodiscard]] pid_t NLIBCProcFork(int flags);

// Forks a child whose standard streams are on "/dev/null". Returns as fork does; a failed
// fork is logged and returns -1 without recording a code.
[[nodiscard]] pid_t NLIBCProcForkCloseIo();

// Runs the program of argv[0] == path with the null-terminated vector argv, forked with
// `flags`, and waits for it. Used by NLIBCProcExecl; call that instead.
[[nodiscard]] int NLIBIProcExecv(const char* path, int flags, const char* const* argv);

// Runs path with the arguments (see the top of this file) and waits for it. Returns the
// program's exit status (0-255; 255 also when it could not be executed), or -1 with 0x2A00
// when it could not be started or waited for or was ended by a signal. With 0x40 the result
// is 0 as soon as the detached program has been started.
template <typename... Args>
  requires(std::convertible_to<Args, const char*> && ...)
[[nodiscard]] int NLIBCProcExecl(const char* path, int flags, Args... args) {
  const char* const argv[] = {path, static_cast<const char*>(args)..., nullptr};
  return NLIBIProcExecv(path, flags, argv);
}

// NLIBCProcExecl with flags 0xBB and the four slots; the list ends at the first null slot.
[[nodiscard]] int NLIBCProcExeclQuiet(const char* path, const char* a1, const char* a2 = nullptr,
                                      const char* a3 = nullptr, const char* a4 = nullptr);

// Starts path with the null-terminated vector argv (element 0 included) connected to a pipe.
// Mode letters: r (read the child's standard output) or w (write its standard input), exactly
// one; B (read mode: standard error into the pipe too); E (read mode: only standard error into
// the pipe); e (keep the caller's end close-on-exec); p (run as the executable's owner).
// Returns the stream or null (0x0D00, 0x8100, 0x0200, 0x9700, 0x0900).
[[nodiscard]] FILE* NLIBCProcPopenv(const char* path, const char* mode, const char* const* argv);

// NLIBCProcPopenv with the vector (path, arguments...); see the top of this file.
template <typename... Args>
  requires(std::convertible_to<Args, const char*> && ...)
[[nodiscard]] FILE* NLIBCProcPopen(const char* path, const char* mode, Args... args) {
  const char* const argv[] = {path, static_cast<const char*>(args)..., nullptr};
  return NLIBCProcPopenv(path, mode, argv);
}

// Closes a stream of NLIBCProcPopenv and waits for its child. Returns the wait status
// (exit code in bits 8-15), 0 if the child was already reaped, -1 on failure (0x0D00; 0xE300
// for a stream the pipe functions did not open, which is then left open).
int NLIBCProcPclose(FILE* stream);

// fgets / write, retried (at most three attempts) while a signal interrupts them. errno is
// left as it was on entry; for a null result of NLIBCProcFgets, feof / ferror on the stream
// tell end of input from a read error. Bad parameters record 0x0D00.
[[nodiscard]] char* NLIBCProcFgets(char* buf, int size, FILE* stream);
[[nodiscard]] ssize_t NLIBCProcWrite(int fd, const char* buf, size_t len);

// Pid files hold one decimal process id and a line feed.
// The pid in the file; 0 if it holds no number; -1 for a null path or an unreadable file.
[[nodiscard]] pid_t NLIBCProcReadPidFile(const char* path);
// Sends sig (0: existence test) to the process of the pid file. 0, or -1 (0x0D00, 0x0900,
// 0x8100).
int NLIBCProcSignalByPidFile(const char* path, int sig);
// 1 if the process named by the pid file exists, else 0.
[[nodiscard]] int NLIBCProcAliveByPidFile(const char* path);
// 1 if the process exists (also when signalling it is refused for lack of permission), else 0.
[[nodiscard]] int NLIBCProcAlive(pid_t pid);

// Switches the calling process to the user (and groups) owning path; with follow_links the
// owner of the link's target. Failures are logged to the authorization facility.
[[nodiscard]] bool NLIBCProcResetCredentials(const char* path, bool follow_links);
