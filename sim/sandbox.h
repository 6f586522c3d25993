// The appliance sandbox: a throwaway OXN appliance built from a Scenario inside private mount,
// IPC, UTS and PID namespaces (an overlay of the host root with its own /proc, /dev, /tmp, /run,
// kernel files, volumes, loop-backed disks, stub programs and a syslog receiver), so that the
// updater and the library functions can be run against their fixed absolute paths without
// touching the host. Nothing of a sandbox outlives it, even when the test process is killed.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/partition.h"

namespace sim {

// The archive tool (oxn-archive) as the sandbox installs it in every appliance.
inline constexpr char kArchiveToolPath[] = "/.sim/bin/oxn-archive";

struct StubAnswer {
  int exit_status = 0;
  std::string out;  // written to standard output
  std::string err;  // written to standard error
};

// Stand-in for one of the appliance's own programs. Every call is recorded (see Calls()).
struct Stub {
  std::string path;               // absolute path inside the appliance, e.g. "/usr/nimb/etc/rc.d/J30DisableNCQ.sh"
  StubAnswer answer;              // default answer
  std::map<int, StubAnswer> nth;  // answer for the n-th call (1-based) instead of the default
  std::string shell;              // optional "/bin/sh -c" snippet run before answering; $0 is the
                                  // stub's argv[0] and "$@" the rest of its argv
};

// A data volume: a size-limited tmpfs at the mount point, or an ext4 loop image when ext4 is set.
struct Volume {
  std::string mount_point;
  std::uint64_t size_bytes = 64ull << 20;
  bool ext4 = false;
  bool read_only = false;  // remounted read-only once the scenario's files are in place
};

// Loop-backed block device with a filesystem made by mkfs, under its appliance device name.
// Not mounted by the sandbox. Inside the appliance, "/.sim/images/<device name>" (e.g.
// "/.sim/images/nimbboot2") reads its backing image as the loop device has written it: a copy
// taken while the writers are frozen is what a power cut would leave.
struct Disk {
  std::string dev_path;  // e.g. "/dev/nimbboot2", "/dev/sda1", "/dev/md0"
  std::string fs_type = "ext4";  // "ext2" or "ext4"
  std::uint64_t size_bytes = 32ull << 20;
  std::map<std::string, std::string> files;  // path inside the filesystem -> content
};

struct Scenario {
  bool initrd = true;  // false: network install (no /initrd, even when the host has one)
  // Absolute appliance path -> content; parent directories are created. A content that starts
  // with "#!" gives mode 0755 (else 0644); a path that ends with '/' creates a directory.
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> kernel;  // name -> content of /proc/sys/kernel/<name>
  std::vector<Volume> volumes = {{"/volume1"}};
  std::vector<Disk> disks;
  std::vector<Stub> stubs;  // "/sbin/insmod", "/sbin/rmmod" and "/sbin/modprobe" always get one
  // The partition table that an "/sbin/sfdisk" stand-in answers from (sim/storage.h); only
  // when the table is not empty and no stub of that path is given.
  std::vector<Partition> partitions;
  bool install_updater = true;  // copy the built updater to "<update_dir>/updater"
  std::string update_dir = "/volume1/upd@te";  // always created
  double sleep_scale = 0.01;  // sleeps of programs started by Run() are scaled by this
  int run_timeout_s = 120;    // Run() kills the program (process group) after this time
  bool own_network = false;   // a network namespace of its own (only a loopback device, down)
};

struct RunResult {
  int status = -1;  // exit code 0..255, or 128+signal
  std::string out, err;
};

struct SyslogRecord {
  int priority;  // LOG_ERR etc., facility stripped
  int facility;  // LOG_USER etc. (priority bits cleared)
  std::string text;  // the message, without "<PRI>", time stamp and "ident[pid]: "
};

struct Call {
  std::string program;            // the stub's path as given in the scenario
  std::vector<std::string> argv;  // the full argv, argv[0] included
  std::string cwd;
};

class Sandbox {
  // Only Create makes sandboxes.
  class Key {
    Key() = default;
    friend class Sandbox;
  };

 public:
  explicit Sandbox(Key) {}
  // Builds the appliance; on failure returns null and sets *error. Needs root.
  static std::unique_ptr<Sandbox> Create(const Scenario& scenario, std::string* error);
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  // Tears everything down: every process inside dies, the mounts go away and the loop devices
  // are detached (the destructor waits for that).
  ~Sandbox();

  // Runs a program inside the appliance (argv[0] an absolute path inside it, or a name looked
  // up in PATH=/usr/sbin:/usr/bin:/sbin:/bin) with a clean environment, standard input from
  // /dev/null, and waits for it. extra_env entries ("NAME=value") are added or replace.
  RunResult Run(const std::vector<std::string>& argv, const std::string& cwd = "/",
                const std::vector<std::string>& extra_env = {});
  // Runs the installed updater ("<update_dir>/updater") with these options, from the update
  // directory.
  RunResult RunUpdater(const std::vector<std::string>& options);
  // As Run, but the program shares the caller's standard streams and there is no time limit
  // (the CLI's interactive shell). Returns the status.
  int RunInteractive(const std::vector<std::string>& argv, const std::string& cwd = "/");

  // Files of the appliance, by appliance path (symbolic links resolve inside the appliance).
  std::optional<std::string> ReadFile(const std::string& path) const;
  bool WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
  bool Exists(const std::string& path) const;
  // Removes a file or a directory tree; false when nothing was there or removal failed.
  bool Remove(const std::string& path);
  // Reads a file out of a Disk's filesystem, whether or not it is mounted at the moment.
  std::optional<std::string> ReadDiskFile(const std::string& dev_path, const std::string& path);

  std::vector<SyslogRecord> Syslog() const;  // every record received at /dev/log, in order
  std::vector<Call> Calls() const;           // every stub call, in order
  // Every record written to "/tmp/update.progress" by programs started with Run, in order.
  std::vector<std::string> ProgressRecords() const;
  std::vector<Call> Calls(const std::string& program) const;

  // Path usable from the calling process ("/proc/<init>/root/..." from outside; the path
  // itself inside RunInSandbox).
  std::string HostPath(const std::string& path) const;
  pid_t InitPid() const { return init_pid_; }  // PID of the sandbox's init, in the host's view
  const Scenario& scenario() const { return scenario_; }

 private:
  friend void RunInSandbox(Sandbox& sandbox, const std::function<void()>& fn);
  // In a forked child: joins the namespaces and the root. Returns an error text or "".
  [[nodiscard]] std::string EnterNamespaces() const;
  RunResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd,
                       const std::vector<std::string>& extra_env, bool interactive);
  [[nodiscard]] bool SyncSyslog() const;

  Scenario scenario_;
  pid_t helper_pid_ = -1;  // parent of init, outside the PID namespace
  pid_t init_pid_ = -1;
  int init_pidfd_ = -1;
  bool inside_ = false;    // this copy runs inside the sandbox (RunInSandbox child)
  int root_fd_ = -1;       // O_PATH of the appliance root
  int mnt_ns_fd_ = -1, pid_ns_fd_ = -1, ipc_ns_fd_ = -1, uts_ns_fd_ = -1, net_ns_fd_ = -1;
  int log_fd_ = -1;        // datagram socket connected to the appliance's /dev/log
  std::string token_;      // unique name part of this sandbox's images
  std::vector<int> loops_; // loop device numbers attached by this sandbox
};

// Runs fn in a forked child process that has entered the sandbox (namespaces and root), so fn
// can use the fixed appliance paths directly. GoogleTest assertions that fail in the child are
// reported as failures of the calling test, with message, file and line; a child that crashes
// or runs longer than the scenario's run_timeout_s fails the test too.
void RunInSandbox(Sandbox& sandbox, const std::function<void()>& fn);
// The same in a fresh appliance built from the scenario and torn down afterwards.
void RunInSandbox(const Scenario& scenario, const std::function<void()>& fn);
// As above; fn also gets the sandbox (its methods work inside the child too).
void RunInSandbox(const Scenario& scenario, const std::function<void(Sandbox&)>& fn);

// Loads a scenario from a JSON file with the fields of Scenario (unknown keys are errors).
std::optional<Scenario> LoadScenario(const std::string& json_path, std::string* error);

}  // namespace sim

// First statement of a test that needs the sandbox: skips the test when not running as root.
#define SIM_REQUIRE_ROOT()                                   \
  do {                                                       \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";      \
  } while (0)
