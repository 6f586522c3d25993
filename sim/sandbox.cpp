// Building and tearing down an appliance sandbox: the helper and init processes, the
// namespaces, the overlay root with its private /proc, /dev, /tmp, /run and kernel files, the
// volumes and loop-backed disks, the stub programs, the syslog receiver; and the host-side
// accessors (files, syslog records, stub calls).
#include "sim/sandbox.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "sim/internal.h"
#include "sim/storage.h"
#include "sim/util.h"

#ifndef SIM_UPDATER_PATH
#error "SIM_UPDATER_PATH must name the built updater"
#endif

namespace sim {
namespace {

using detail::ErrnoText;
using detail::Fd;

// Combined with the process id into the sandbox token, so each Create in one process gets a
// distinct token.
std::atomic<unsigned> g_sandbox_counter{0};

using JsonPtr = std::unique_ptr<json_object, decltype(&json_object_put)>;

// Frees the object with json_object_put; release() is used where json_object_object_add takes over
// ownership.
JsonPtr MakeJson(json_object* obj) { return JsonPtr(obj, &json_object_put); }

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Closes every descriptor from 3 up, except those in keep.
void CloseAllExcept(std::vector<int> keep) {
  // Example: keep {7, 3, -1} sorts to {-1, 3, 7}; -1 is skipped, 3 only raises low to 4, 7 closes
  // 4 to 6 and raises low to 8, and the last call closes 8 upward; a duplicate 7 would be skipped
  // as below low.
  std::sort(keep.begin(), keep.end());
  unsigned low = 3;
  for (const int fd : keep) {
    if (fd < 0 || static_cast<unsigned>(fd) < low) continue;
    if (static_cast<unsigned>(fd) > low) close_range(low, static_cast<unsigned>(fd) - 1, 0);
    low = static_cast<unsigned>(fd) + 1;
  }
  close_range(low, UINT_MAX, 0);
}

void StdioToDevNull() {
  // The dup2 copies on 0, 1 and 2 do not inherit the close-on-exec flag, so executed programs
  // still get valid stdio.
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return;
  dup2(null_fd, 0);
  dup2(null_fd, 1);
  dup2(null_fd, 2);
  close(null_fd);
}

// ---------------------------------------------------------------------------------------------
// Setup steps, run by init inside the new namespaces. Each returns false with *error set.

struct LoopDevice {
  Fd fd;  // kept open while the sandbox lives; its close lets LO_FLAGS_AUTOCLEAR detach it
  Fd image;  // the backing image, read-only (reachable inside as /proc/1/fd/N, see kImageDir)
  // The N of /dev/loopN; -1 until attached.
  int number = -1;
  // The device number, used to make a node for the device inside the appliance's private /dev.
  dev_t rdev = 0;
};

struct InitContext {
  // State shared by the setup steps that init runs in order; the binaries are opened from host
  // paths before the pivot, after which those paths are no longer reachable.
  explicit InitContext(const Scenario& s) : sc(s) {}
  const Scenario& sc;
  // The sandbox token; it names the images and is written into each loop device's name.
  std::string token;
  Fd updater_bin, stub_bin, shim_bin, cksum_bin, archive_bin;
  Fd loop_control;
  std::vector<LoopDevice> disk_loops;                  // one per scenario disk
  std::map<size_t, LoopDevice> volume_loops;           // ext4 volumes, by volume index
  Fd root;                                             // the appliance root, after pivot
  Fd log_socket;
  Fd syslog_file;
};

bool Mount(const char* source, const std::string& target, const char* type, unsigned long flags,
           const std::string& data, std::string* error) {
  // An empty data string is passed as null; the error names the type, or "(bind)" when none is
  // given, and the target.
  if (mount(source, target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0) {
    *error = ErrnoText(std::string("mount ") + (type ? type : "(bind)") + " on " + target);
    return false;
  }
  return true;
}

// Runs a host tool (before the pivot) with its output collected; returns the wait status or -1.
int RunTool(const std::vector<std::string>& argv, std::string* output) {
  // stdout and stderr share one pipe and the tool gets only a fixed PATH; the raw wait status is
  // returned, so a tool that cannot be executed exits 127 and returns 127 << 8 = 32512.
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  Fd rd(pipe_fds[0]), wr(pipe_fds[1]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(wr.get(), 1);
    dup2(wr.get(), 2);
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    close_range(3, UINT_MAX, 0);
    char path_env[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* env[] = {path_env, nullptr};
    execvpe(args[0], args.data(), env);
    _exit(127);
  }
  wr.Reset();
  // Output is read to end of file before waiting, so a tool that fills the pipe cannot block
  // against an unread pipe.
  if (!detail::ReadAll(rd.get(), output)) output->append("(output unreadable)");
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

bool AttachLoop(InitContext& ctx, int image_fd, LoopDevice* loop, std::string* error) {
  if (!ctx.loop_control.valid()) {
    // /dev/loop-control is opened on first use and kept for later calls; InitMain closes it once
    // setup is done.
    ctx.loop_control.Reset(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!ctx.loop_control.valid()) {
      *error = ErrnoText("open /dev/loop-control");
      return false;
    }
  }
  // Another process may take the free device between the query and the configure call.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The kernel hands out the number of a free device, which may not have a node in /dev yet.
    const int number = ioctl(ctx.loop_control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) {
      *error = ErrnoText("LOOP_CTL_GET_FREE");
      return false;
    }
    const std::string dev = "/dev/loop" + std::to_string(number);
    Fd fd(open(dev.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ENOENT) {  // devtmpfs has not made the node yet
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      *error = ErrnoText("open " + dev);
      return false;
    }
    // LOOP_CONFIGURE attaches the image in one call; LO_FLAGS_AUTOCLEAR detaches the device when
    // its last descriptor closes, and the token is written into the device's file name field.
    loop_config config{};
    config.fd = static_cast<__u32>(image_fd);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    std::snprintf(reinterpret_cast<char*>(config.info.lo_file_name), sizeof config.info.lo_file_name,
                  "%s", ctx.token.c_str());
    // The device's rdev is needed later to make a block node at the scenario's device path.
    if (ioctl(fd.get(), LOOP_CONFIGURE, &config) == 0) {
      struct stat st{};
      if (fstat(fd.get(), &st) != 0) {
        *error = ErrnoText("stat " + dev);
        return false;
      }
      loop->fd = std::move(fd);
      loop->number = number;
      loop->rdev = st.st_rdev;
      return true;
    }
    // EBUSY means another process took the device in the meantime, so the loop asks for a new free
    // number.
    if (errno != EBUSY) {
      *error = ErrnoText("LOOP_CONFIGURE " + dev);
      return false;
    }
  }
  *error = "no free loop device after 100 attempts";
  return false;
}

// Makes an image file with a filesystem holding `files` and attaches it to a loop device.
bool MakeLoopImage(InitContext& ctx, const std::string& name, std::uint64_t size, const std::string& fs_type,
                   const std::map<std::string, std::string>& files, LoopDevice* loop, std::string* error) {
  // Only ext2 and ext4 are built, since both are made with mkfs and mounted by type elsewhere.
  if (fs_type != "ext2" && fs_type != "ext4") {
    *error = name + ": unsupported filesystem type \"" + fs_type + "\" (ext2 or ext4)";
    return false;
  }
  // /tmp is init's private tmpfs at this point, so images never appear in the host's /tmp; O_EXCL
  // refuses an existing name.
  const std::string image = "/tmp/" + ctx.token + "-" + name + ".img";
  {
    Fd img(open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // ftruncate makes a sparse file of exactly size bytes, the size of the filesystem mkfs builds.
    if (!img.valid() || ftruncate(img.get(), static_cast<off_t>(size)) != 0) {
      *error = ErrnoText("create image " + image);
      return false;
    }
  }
  // -q silences mkfs and -F lets it work on a regular file instead of a block device.
  std::vector<std::string> argv = {"mkfs." + fs_type, "-q", "-F"};
  if (!files.empty()) {
    const std::string stage = "/tmp/stage-" + name;
    if (mkdir(stage.c_str(), 0755) != 0) {
      *error = ErrnoText("mkdir " + stage);
      return false;
    }
    Fd stage_fd(open(stage.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const auto& [path, content] : files) {
      // A path ending in '/' becomes a directory, and content starting with "#!" gets mode 0755 so
      // scripts are executable.
      const bool is_dir = !path.empty() && path.back() == '/';
      if (is_dir ? !detail::MkdirsInRoot(stage_fd.get(), path, 0755, error)
                 : !detail::WriteFileInRoot(stage_fd.get(), path, content,
                                            content.starts_with("#!") ? 0755 : 0644, error)) {
        *error = name + ": " + *error;
        return false;
      }
    }
    // -d fills the new filesystem from the staged directory.
    argv.insert(argv.end(), {"-d", stage});
  }
  argv.push_back(image);
  std::string output;
  const int status = RunTool(argv, &output);
  if (status != 0) {
    *error = name + ": " + argv[0] + " failed (status " + std::to_string(status) + "): " + output;
    return false;
  }
  // The image is reopened read-write because the loop device writes through the descriptor it is
  // given.
  Fd img(open(image.c_str(), O_RDWR | O_CLOEXEC));
  if (!img.valid()) {
    *error = ErrnoText("open image " + image);
    return false;
  }
  if (!AttachLoop(ctx, img.get(), loop, error)) {
    *error = name + ": " + *error;
    return false;
  }
  // The loop device holds the image now; the name is not needed any more. A read-only
  // descriptor stays with init, so that the image as the loop device has written it can be
  // copied (what a power cut would leave).
  loop->image.Reset(open(image.c_str(), O_RDONLY | O_CLOEXEC));
  // The name goes, but the loop device and the read-only descriptor keep the image itself alive.
  unlink(image.c_str());
  return true;
}

bool MakeDisksAndVolumeImages(InitContext& ctx, std::string* error) {
  // disk_loops is filled in scenario order, so disk_loops[i] belongs to sc.disks[i];
  // MakeSystemMounts and MakeFiles rely on that.
  for (size_t i = 0; i < ctx.sc.disks.size(); ++i) {
    const Disk& disk = ctx.sc.disks[i];
    LoopDevice loop;
    if (!MakeLoopImage(ctx, "disk" + std::to_string(i), disk.size_bytes, disk.fs_type, disk.files, &loop,
                       error)) {
      *error = "disk " + disk.dev_path + ": " + *error;
      return false;
    }
    ctx.disk_loops.push_back(std::move(loop));
  }
  for (size_t i = 0; i < ctx.sc.volumes.size(); ++i) {
    // Only ext4 volumes get an image and a loop device; the rest become tmpfs mounts in
    // MakeVolumes.
    if (!ctx.sc.volumes[i].ext4) continue;
    LoopDevice loop;
    if (!MakeLoopImage(ctx, "volume" + std::to_string(i), ctx.sc.volumes[i].size_bytes, "ext4", {}, &loop,
                       error)) {
      *error = "volume " + ctx.sc.volumes[i].mount_point + ": " + *error;
      return false;
    }
    ctx.volume_loops.emplace(i, std::move(loop));
  }
  return true;
}

// tmpfs at /tmp (private to this mount namespace) holding the overlay's upper layer and the
// images; overlay of the host root; pivot into it.
bool MakeRoot(InitContext& ctx, std::string* error) {
  // The images are made right after this mount, so they live on the tmpfs rather than in the host
  // root.
  if (!Mount("oxn-sim", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700", error)) return false;
  if (!MakeDisksAndVolumeImages(ctx, error)) return false;
  for (const char* dir : {"/tmp/upper", "/tmp/work", "/tmp/root"}) {
    if (mkdir(dir, 0755) != 0) {
      *error = ErrnoText(std::string("mkdir ") + dir);
      return false;
    }
  }
  // Writes inside the appliance land in /tmp/upper and leave the host root unchanged; overlayfs
  // shows only the host root filesystem, not mounts below it, which is why /proc, /sys, /dev, /tmp
  // and /run are mounted afresh later.
  if (!Mount("oxn-sim", "/tmp/root", "overlay", 0, "lowerdir=/,upperdir=/tmp/upper,workdir=/tmp/work", error)) {
    return false;
  }
  if (chdir("/tmp/root") != 0) {
    *error = ErrnoText("chdir /tmp/root");
    return false;
  }
  // pivot_root(".", ".") stacks the old root under the new one, and the lazy unmount below removes
  // it from this namespace.
  if (syscall(SYS_pivot_root, ".", ".") != 0) {
    *error = ErrnoText("pivot_root");
    return false;
  }
  if (umount2(".", MNT_DETACH) != 0) {
    *error = ErrnoText("detach the host root");
    return false;
  }
  if (chdir("/") != 0) {
    *error = ErrnoText("chdir /");
    return false;
  }
  // Every later step works relative to this descriptor.
  ctx.root.Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!ctx.root.valid()) {
    *error = ErrnoText("open /");
    return false;
  }
  return true;
}

bool MakeNode(InitContext& ctx, const std::string& path, mode_t mode, dev_t rdev, std::string* error) {
  // Creates missing parent directories, removes any existing entry (errors ignored), then creates
  // the node.
  const auto [parent, name] = detail::SplitPath(path);
  if (!detail::MkdirsInRoot(ctx.root.get(), parent, 0755, error)) return false;
  Fd dir(detail::OpenInRoot(ctx.root.get(), parent, O_PATH | O_DIRECTORY));
  if (!dir.valid()) {
    *error = ErrnoText("open " + parent);
    return false;
  }
  unlinkat(dir.get(), name.c_str(), 0);
  // fchmodat sets the exact permission bits, whatever mode mknodat left.
  if (mknodat(dir.get(), name.c_str(), mode, rdev) != 0 || fchmodat(dir.get(), name.c_str(), mode & 07777, 0) != 0) {
    *error = ErrnoText("mknod " + path);
    return false;
  }
  return true;
}

// Fresh /proc (host sysctls read-only, own kernel files), read-only /sys, private /dev, /tmp, /run.
bool MakeSystemMounts(InitContext& ctx, std::string* error) {
  constexpr unsigned long kSafe = MS_NOSUID | MS_NODEV | MS_NOEXEC;
  // A fresh proc mounted by init, PID 1 of the new PID namespace, lists only the sandbox's
  // processes.
  if (!Mount("proc", "/proc", "proc", kSafe, "", error)) return false;
  // A bind mount cannot be made read-only when created; the second remount call applies MS_RDONLY
  // to the bind.
  if (!Mount("/proc/sys", "/proc/sys", nullptr, MS_BIND | MS_REC, "", error)) return false;
  if (!Mount(nullptr, "/proc/sys", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | kSafe, "", error)) return false;
  // A tmpfs over /proc/sys/kernel hides the host's kernel files, so the appliance sees only those
  // the scenario lists.
  if (!Mount("oxn-sim", "/proc/sys/kernel", "tmpfs", kSafe, "mode=0555,size=1m", error)) return false;
  for (const auto& [name, content] : ctx.sc.kernel) {
    if (!detail::WriteFileInRoot(ctx.root.get(), "/proc/sys/kernel/" + name, content, 0644, error)) return false;
  }
  if (!Mount("sysfs", "/sys", "sysfs", kSafe | MS_RDONLY, "", error)) return false;

  // /dev is left without MS_NODEV so that the device nodes made on it work.
  if (!Mount("oxn-sim", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=1m", error)) return false;
  struct CharDevice {
    const char* name;
    unsigned major, minor;
  };
  for (const CharDevice& dev : {CharDevice{"null", 1, 3}, CharDevice{"zero", 1, 5}, CharDevice{"full", 1, 7},
                                CharDevice{"random", 1, 8}, CharDevice{"urandom", 1, 9}, CharDevice{"tty", 5, 0}}) {
    if (!MakeNode(ctx, std::string("/dev/") + dev.name, S_IFCHR | 0666, makedev(dev.major, dev.minor), error)) {
      return false;
    }
  }
  // /dev/ptmx points into the private devpts instance mounted below, not at the host's.
  for (const auto& [link, target] : std::initializer_list<std::pair<const char*, const char*>>{
           {"/dev/fd", "/proc/self/fd"}, {"/dev/stdin", "/proc/self/fd/0"}, {"/dev/stdout", "/proc/self/fd/1"},
           {"/dev/stderr", "/proc/self/fd/2"}, {"/dev/ptmx", "pts/ptmx"}}) {
    if (symlink(target, link) != 0) {
      *error = ErrnoText(std::string("symlink ") + link);
      return false;
    }
  }
  for (const char* dir : {"/dev/pts", "/dev/shm"}) {
    if (mkdir(dir, 0755) != 0) {
      *error = ErrnoText(std::string("mkdir ") + dir);
      return false;
    }
  }
  // newinstance gives the sandbox its own set of pseudo-terminals instead of the host's.
  if (!Mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620", error) ||
      !Mount("oxn-sim", "/dev/shm", "tmpfs", kSafe, "mode=1777", error) ||
      !Mount("oxn-sim", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777", error) ||
      !Mount("oxn-sim", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755", error)) {
    return false;
  }
  // Host-wide triggers that a bind over /proc/sys does not cover.
  for (const char* trigger : {"/proc/sysrq-trigger"}) {
    // /dev/null is bound over the trigger so that writes to it go nowhere; a host without the file
    // skips the step.
    if (access(trigger, F_OK) == 0 && !Mount("/dev/null", trigger, nullptr, MS_BIND, "", error)) return false;
  }
  if (mkdir("/run/lock", 01777) != 0 || chmod("/run/lock", 01777) != 0) {
    *error = ErrnoText("mkdir /run/lock");
    return false;
  }
  // Each disk appears at its scenario path as a block node for its loop device, relying on
  // disk_loops[i] matching disks[i].
  for (size_t i = 0; i < ctx.sc.disks.size(); ++i) {
    if (!MakeNode(ctx, ctx.sc.disks[i].dev_path, S_IFBLK | 0660, ctx.disk_loops[i].rdev, error)) return false;
  }
  for (const auto& [index, loop] : ctx.volume_loops) {
    // Volume loop devices get /dev/loopN nodes so that MakeVolumes can mount them by that path.
    if (!MakeNode(ctx, "/dev/loop" + std::to_string(loop.number), S_IFBLK | 0660, loop.rdev, error)) return false;
  }
  return true;
}

bool MakeVolumes(InitContext& ctx, std::string* error) {
  for (size_t i = 0; i < ctx.sc.volumes.size(); ++i) {
    const Volume& volume = ctx.sc.volumes[i];
    // tmpfs volumes get size_bytes as their size limit; ext4 volumes mount the loop device made
    // from their image.
    if (!detail::MkdirsInRoot(ctx.root.get(), volume.mount_point, 0755, error)) return false;
    const auto loop = ctx.volume_loops.find(i);
    const bool ok =
        loop == ctx.volume_loops.end()
            ? Mount("oxn-sim", volume.mount_point, "tmpfs", MS_NOSUID | MS_NODEV,
                    "mode=0755,size=" + std::to_string(volume.size_bytes), error)
            : Mount(("/dev/loop" + std::to_string(loop->second.number)).c_str(), volume.mount_point, "ext4", 0, "",
                    error);
    if (!ok) return false;
  }
  return true;
}

bool InstallBinary(InitContext& ctx, int source_fd, const std::string& path, std::string* error) {
  // Creates the parent directory chain first, then replaces whatever stands at path.
  if (!detail::MkdirsInRoot(ctx.root.get(), detail::SplitPath(path).first, 0755, error)) return false;
  // Replace, never write through: the path may be a symbolic link or a host program.
  (void)detail::RemoveInRoot(ctx.root.get(), path);
  // O_EXCL after the removal makes an entry that could not be removed fail here; fchmod then sets
  // 0755 whatever mode creation gave.
  Fd out(detail::OpenInRoot(ctx.root.get(), path, O_WRONLY | O_CREAT | O_EXCL, 0755));
  if (!out.valid() || fchmod(out.get(), 0755) != 0 || !detail::CopyFd(source_fd, out.get())) {
    *error = ErrnoText("install " + path);
    return false;
  }
  return true;
}

JsonPtr AnswerJson(const StubAnswer& answer) {
  // new_string_len keeps bytes after an embedded NUL in out and err.
  JsonPtr obj = MakeJson(json_object_new_object());
  json_object_object_add(obj.get(), "exit_status", json_object_new_int(answer.exit_status));
  json_object_object_add(obj.get(), "out", json_object_new_string_len(answer.out.data(), static_cast<int>(answer.out.size())));
  json_object_object_add(obj.get(), "err", json_object_new_string_len(answer.err.data(), static_cast<int>(answer.err.size())));
  return obj;
}

bool MakeStubs(InitContext& ctx, std::string* error) {
  // The checksum tool's stand-in runs the program from inside the appliance: its build path may
  // lie under the host's /tmp, which the appliance does not show.
  if (!ctx.sc.stubs.empty() && !InstallBinary(ctx, ctx.cksum_bin.get(), kSimCksumPath, error)) return false;
  // Holds the resolved paths of the stubs installed so far.
  std::vector<std::string> seen;
  for (const Stub& stub : ctx.sc.stubs) {
    if (!InstallBinary(ctx, ctx.stub_bin.get(), stub.path, error)) return false;
    char real[PATH_MAX];
    // realpath resolves symbolic links, so two stub paths that reach the same file are caught and
    // rejected, since each config is keyed by the resolved path.
    if (realpath(stub.path.c_str(), real) == nullptr) {
      *error = ErrnoText("realpath " + stub.path);
      return false;
    }
    if (std::find(seen.begin(), seen.end(), real) != seen.end()) {
      *error = "stub " + stub.path + ": another stub has the same file " + real;
      return false;
    }
    seen.emplace_back(real);
    JsonPtr config = MakeJson(json_object_new_object());
    json_object_object_add(config.get(), "program", json_object_new_string(stub.path.c_str()));
    json_object_object_add(config.get(), "shell", json_object_new_string(stub.shell.c_str()));
    // release() because json_object_object_add takes over the reference.
    json_object_object_add(config.get(), "answer", AnswerJson(stub.answer).release());
    JsonPtr nth = MakeJson(json_object_new_object());
    // Per-call answers are keyed by the decimal call number.
    for (const auto& [n, answer] : stub.nth) {
      json_object_object_add(nth.get(), std::to_string(n).c_str(), AnswerJson(answer).release());
    }
    json_object_object_add(config.get(), "nth", nth.release());
    const std::string text = json_object_to_json_string_ext(config.get(), JSON_C_TO_STRING_PLAIN);
    if (!detail::WriteFileInRoot(ctx.root.get(), StubConfigPath(real), text, 0644, error)) return false;
  }
  return true;
}

bool MakeFiles(InitContext& ctx, std::string* error) {
  if (ctx.sc.initrd) {
    if (!detail::MkdirsInRoot(ctx.root.get(), "/initrd", 0755, error)) return false;
  } else {
    (void)detail::RemoveInRoot(ctx.root.get(), "/initrd");
    // The removal's result is ignored; this check catches an /initrd that still exists.
    if (access("/initrd", F_OK) == 0) {
      *error = "cannot remove /initrd";
      return false;
    }
  }
  for (const auto& [path, content] : ctx.sc.files) {
    // Paths are absolute by validation, so back() never sees an empty string; a trailing '/' makes
    // a directory.
    const bool ok = path.back() == '/'
                        ? detail::MkdirsInRoot(ctx.root.get(), path, 0755, error)
                        : detail::WriteFileInRoot(ctx.root.get(), path, content,
                                                  content.starts_with("#!") ? 0755 : 0644, error);
    if (!ok) return false;
  }
  // The call log starts empty with mode 0666 (umask is 0), so any program in the appliance can
  // append to it.
  if (!detail::MkdirsInRoot(ctx.root.get(), kPeekDir, 0755, error) ||
      !detail::MkdirsInRoot(ctx.root.get(), kStubConfigDir, 0755, error) ||
      !detail::WriteFileInRoot(ctx.root.get(), kCallLog, "", 0666, error) ||
      !detail::MkdirsInRoot(ctx.root.get(), ctx.sc.update_dir, 0755, error)) {
    return false;
  }
  // "/.sim/images/<device name>": the backing image of each disk, through init's descriptor.
  if (!ctx.sc.disks.empty() && !detail::MkdirsInRoot(ctx.root.get(), kImageDir, 0755, error)) return false;
  // The link target "/proc/1/fd/N" is init's read-only image descriptor, init being PID 1 in the
  // namespace; a disk whose reopen failed gets no link.
  for (size_t i = 0; i < ctx.sc.disks.size(); ++i) {
    if (!ctx.disk_loops[i].image.valid()) continue;
    const std::string link = std::string(kImageDir) + "/" + detail::SplitPath(ctx.sc.disks[i].dev_path).second;
    const std::string target = "/proc/1/fd/" + std::to_string(ctx.disk_loops[i].image.get());
    Fd dir(detail::OpenInRoot(ctx.root.get(), kImageDir, O_PATH | O_DIRECTORY));
    if (!dir.valid() || symlinkat(target.c_str(), dir.get(), detail::SplitPath(link).second.c_str()) != 0) {
      *error = ErrnoText("symlink " + link);
      return false;
    }
  }
  // The built updater is installed only when the scenario asks for it; the archive tool only when
  // built in.
  if (ctx.sc.install_updater &&
      !InstallBinary(ctx, ctx.updater_bin.get(), ctx.sc.update_dir + "/updater", error)) {
    return false;
  }
  if (ctx.shim_bin.valid() && !InstallBinary(ctx, ctx.shim_bin.get(), kShimPath, error)) return false;
  if (ctx.archive_bin.valid() && !InstallBinary(ctx, ctx.archive_bin.get(), kArchiveToolPath, error)) return false;
  return MakeStubs(ctx, error);
}

bool MakeSyslogReceiver(InitContext& ctx, std::string* error) {
  // Truncated so every sandbox starts with an empty log.
  ctx.syslog_file.Reset(open(kSyslogFile, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
  if (!ctx.syslog_file.valid()) {
    *error = ErrnoText(std::string("create ") + kSyslogFile);
    return false;
  }
  // The socket is bound at /dev/log in the appliance's private /dev; the chmod lets programs of
  // any user send to it.
  ctx.log_socket.Reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", "/dev/log");
  if (!ctx.log_socket.valid() ||
      bind(ctx.log_socket.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod("/dev/log", 0666) != 0) {
    *error = ErrnoText("bind /dev/log");
    return false;
  }
  // SO_RCVBUFFORCE may exceed the system limit because init runs as root; a larger buffer holds
  // more datagrams between drains, and failure is ignored.
  const int size = 8 << 20;
  setsockopt(ctx.log_socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  return true;
}

// Splits "<PRI>Mmm dd hh:mm:ss ident[pid]: text" into priority, facility and text.
SyslogRecord ParseRecord(std::string_view datagram) {
  // Without a valid 1- to 3-digit priority the whole datagram becomes the text with LOG_NOTICE and
  // LOG_USER.
  SyslogRecord record{LOG_NOTICE, LOG_USER, std::string(datagram)};
  if (!datagram.starts_with('<')) return record;
  const size_t close = datagram.find('>');
  if (close == std::string_view::npos || close < 2 || close > 4) return record;
  int pri = 0;
  for (const char c : datagram.substr(1, close - 1)) {
    if (c < '0' || c > '9') return record;
    pri = pri * 10 + (c - '0');
  }
  std::string_view rest = datagram.substr(close + 1);
  const auto is_stamp = [](std::string_view s) {
    return s.size() >= 16 && s[3] == ' ' && s[6] == ' ' && s[9] == ':' && s[12] == ':' && s[15] == ' ';
  };
  // Example: "<13>Jan  5 10:00:00 app[42]: hello" gives pri 13, priority 13 & 7 = 5 and facility
  // 13 & 0x3f8 = 8; the 16-byte stamp and "app[42]: " are removed, leaving "hello"; a tag
  // containing a space keeps its text.
  if (is_stamp(rest)) {
    rest.remove_prefix(16);
    const size_t tag_end = rest.find(": ");
    if (tag_end != std::string_view::npos && rest.substr(0, tag_end).find(' ') == std::string_view::npos) {
      rest.remove_prefix(tag_end + 2);
    }
  }
  record.priority = LOG_PRI(pri);
  record.facility = pri & LOG_FACMASK;
  record.text = std::string(rest);
  return record;
}

void StoreRecord(int file_fd, const SyslogRecord& record) {
  // The length lets text hold newlines; Syslog skips the trailing newline by adding one to the
  // length.
  std::string frame = std::to_string(record.priority) + " " + std::to_string(record.facility) + " " +
                      std::to_string(record.text.size()) + "\n" + record.text + "\n";
  (void)detail::WriteAll(file_fd, frame);
}

// Receives every waiting datagram. A datagram that carries a descriptor is a sync request:
// closing the descriptor tells the sender that everything sent before it is stored.
void DrainSyslog(InitContext& ctx) {
  // Static because a 256 KiB stack array is large; a longer datagram is cut to the buffer size.
  static char buffer[1 << 18];
  for (;;) {
    iovec iov{buffer, sizeof buffer};
    // Room for up to eight descriptors in one message.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(ctx.log_socket.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN means the queue is empty, which ends the drain.
      return;
    }
    bool sync = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        // Closing the received copy is the acknowledgement: SyncSyslog's reader sees end of file
        // once no copy of the write end remains.
        close(fd);
      }
      sync = true;
    }
    if (!sync) StoreRecord(ctx.syslog_file.get(), ParseRecord(std::string_view(buffer, static_cast<size_t>(n))));
  }
}

[[noreturn]] void InitServe(InitContext& ctx, int helper_pidfd) {
  // SIGCHLD is already blocked by InitMain, so it arrives only through the signalfd; as PID 1 init
  // also reaps orphans, so the loop collects every exited child.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGCHLD);
  Fd signal_fd(signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
  for (;;) {
    pollfd fds[3] = {{ctx.log_socket.get(), POLLIN, 0}, {signal_fd.get(), POLLIN, 0}, {helper_pidfd, POLLIN, 0}};
    // poll errors such as EINTR just go round again.
    if (poll(fds, 3, -1) < 0) continue;
    if (fds[0].revents) DrainSyslog(ctx);
    if (fds[1].revents) {
      signalfd_siginfo info;
      while (read(signal_fd.get(), &info, sizeof info) > 0) {
      }
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    }
    if (fds[2].revents) _exit(0);  // the helper is gone: nobody owns this sandbox any more
  }
}

[[noreturn]] void InitMain(const Scenario& sc, const std::string& token, int ready_fd, int helper_pidfd,
                           int null_fd) {
  // Init dies with the helper; the check below covers a helper that died before this call took
  // effect.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  pollfd check{helper_pidfd, POLLIN, 0};
  if (poll(&check, 1, 0) != 0) _exit(1);  // the helper died before the death signal was armed
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGCHLD);
  // Blocked before any child exists, so no SIGCHLD is lost before the signalfd is made.
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  // With umask 0 every mode passed to the setup steps is exactly what the file gets.
  umask(0);

  InitContext ctx(sc);
  ctx.token = token;
  std::string error;
  // Create reads "ERR <text>" from the ready pipe as the setup error.
  const auto fail = [&](const std::string& text) {
    (void)detail::WriteAll(ready_fd, "ERR " + text);
    _exit(1);
  };
  ctx.updater_bin.Reset(open(SIM_UPDATER_PATH, O_RDONLY | O_CLOEXEC));
  ctx.stub_bin.Reset(open(SIM_STUB_PATH, O_RDONLY | O_CLOEXEC));
  ctx.shim_bin.Reset(open(SIM_SHIM_PATH, O_RDONLY | O_CLOEXEC));
  ctx.cksum_bin.Reset(open(SIM_CKSUM_PATH, O_RDONLY | O_CLOEXEC));
#ifdef SIM_ARCHIVE_PATH
  ctx.archive_bin.Reset(open(SIM_ARCHIVE_PATH, O_RDONLY | O_CLOEXEC));
#endif
  if (!sc.stubs.empty() && !ctx.cksum_bin.valid()) fail(ErrnoText("open the checksum program " SIM_CKSUM_PATH));
  if (sc.install_updater && !ctx.updater_bin.valid()) fail(ErrnoText("open the built updater " SIM_UPDATER_PATH));
  if (!sc.stubs.empty() && !ctx.stub_bin.valid()) fail(ErrnoText("open the stub program " SIM_STUB_PATH));
  if (!ctx.shim_bin.valid()) fail(ErrnoText("open the sleep shim " SIM_SHIM_PATH));

  // Sets the hostname in the sandbox's own UTS namespace; 7 is the length of the name.
  if (sethostname("oxn-sim", 7) != 0) fail(ErrnoText("sethostname"));
  // Making the whole tree private keeps the mounts below from propagating back to the host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(ErrnoText("make / private"));
  // The order matters: the root and its images first, system mounts once the loop rdevs exist,
  // then volumes, then files, then read-only remounts after the files are written, and the syslog
  // receiver last on the finished /dev.
  if (!MakeRoot(ctx, &error) || !MakeSystemMounts(ctx, &error) || !MakeVolumes(ctx, &error) ||
      !MakeFiles(ctx, &error) || !RemountReadOnlyVolumes(sc, &error) || !MakeSyslogReceiver(ctx, &error)) {
    fail(error);
  }
  // The host binaries and loop-control are not needed any more; the loop device descriptors stay
  // open in ctx for the sandbox's lifetime.
  ctx.updater_bin.Reset();
  ctx.stub_bin.Reset();
  ctx.shim_bin.Reset();
  ctx.cksum_bin.Reset();
  ctx.archive_bin.Reset();
  ctx.loop_control.Reset();
  // Example: "OK 7 12" lists the loop numbers, disks first and then volumes; Create parses them
  // into loops_.
  std::string ready = "OK";
  for (const auto& loop : ctx.disk_loops) ready += " " + std::to_string(loop.number);
  for (const auto& [index, loop] : ctx.volume_loops) ready += " " + std::to_string(loop.number);
  if (!detail::WriteAll(ready_fd, ready)) _exit(1);
  // Closing the ready pipe gives Create its end of file.
  close(ready_fd);
  dup2(null_fd, 0);
  dup2(null_fd, 1);
  dup2(null_fd, 2);
  close(null_fd);
  InitServe(ctx, helper_pidfd);
}

bool ValidateScenario(const Scenario& sc, std::string* error) {
  // Absolute here means starting with '/' and longer than one character, so "/" itself is
  // rejected.
  const auto absolute = [](const std::string& p) { return p.size() > 1 && p.front() == '/'; };
  for (const auto& [path, content] : sc.files) {
    if (!absolute(path)) {
      *error = "file path is not absolute: \"" + path + "\"";
      return false;
    }
  }
  for (const auto& [name, content] : sc.kernel) {
    // A kernel file name must be one path component.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
      *error = "bad kernel file name: \"" + name + "\"";
      return false;
    }
  }
  for (const Volume& v : sc.volumes) {
    if (!absolute(v.mount_point)) {
      *error = "volume mount point is not absolute: \"" + v.mount_point + "\"";
      return false;
    }
  }
  for (const Disk& d : sc.disks) {
    if (!absolute(d.dev_path) || (d.fs_type != "ext2" && d.fs_type != "ext4")) {
      *error = "bad disk \"" + d.dev_path + "\" (absolute path, ext2 or ext4)";
      return false;
    }
  }
  for (const Stub& s : sc.stubs) {
    if (!absolute(s.path)) {
      *error = "stub path is not absolute: \"" + s.path + "\"";
      return false;
    }
  }
  if (!absolute(sc.update_dir)) {
    *error = "update directory is not absolute: \"" + sc.update_dir + "\"";
    return false;
  }
  // Written as !(x > 0) so that NaN fails as well.
  if (!(sc.sleep_scale > 0.0)) {
    *error = "sleep_scale must be positive";
    return false;
  }
  return true;
}

// Reads from fd until end of file or the deadline.
bool ReadUntilEof(int fd, std::string* out, std::chrono::steady_clock::time_point deadline) {
  // Returns true only on end of file before the deadline; whatever arrived is appended either way.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::unique_ptr<Sandbox> Sandbox::Create(const Scenario& scenario, std::string* error) {
  // error may be null; messages then go to a local string.
  std::string scratch;
  if (error == nullptr) error = &scratch;
  // Root is needed for the namespaces, mounts and loop devices.
  if (geteuid() != 0) {
    *error = "the sandbox needs root";
    return nullptr;
  }
  if (!ValidateScenario(scenario, error)) return nullptr;

  auto sb = std::make_unique<Sandbox>(Key{});
  sb->scenario_ = scenario;
  // Programs that act on the host's kernel are always stand-ins (answering 0 unless the scenario
  // says otherwise): the sandbox shares the kernel.
  for (const char* path : {"/sbin/insmod", "/sbin/rmmod", "/sbin/modprobe"}) {
    // Each kernel-module program gets a default stub unless the scenario already stubs that path.
    const auto& stubs = sb->scenario_.stubs;
    if (std::none_of(stubs.begin(), stubs.end(), [&](const Stub& st) { return st.path == path; })) {
      sb->scenario_.stubs.push_back(Stub{path, StubAnswer{}, {}, ""});
    }
  }
  if (!sb->scenario_.partitions.empty()) AddSfdiskStub(sb->scenario_);
  // Example: the first sandbox of process 4321 gets "oxn-sim-4321-0".
  sb->token_ = "oxn-sim-" + std::to_string(getpid()) + "-" + std::to_string(g_sandbox_counter++);

  // The ready pipe carries "OK ..." or "ERR ..." from init; the pid pipe carries init's pid from
  // the helper.
  int ready_pipe[2], pid_pipe[2];
  if (pipe2(ready_pipe, O_CLOEXEC) != 0) {
    *error = ErrnoText("pipe");
    return nullptr;
  }
  Fd ready_rd(ready_pipe[0]), ready_wr(ready_pipe[1]);
  if (pipe2(pid_pipe, O_CLOEXEC) != 0) {
    *error = ErrnoText("pipe");
    return nullptr;
  }
  Fd pid_rd(pid_pipe[0]), pid_wr(pid_pipe[1]);
  // Taken before fork so the helper can check that its parent is still this process.
  const pid_t parent = getpid();
  std::fflush(nullptr);
  const pid_t helper = fork();
  if (helper < 0) {
    *error = ErrnoText("fork");
    return nullptr;
  }
  if (helper == 0) {
    // Helper: dies with the test process; its child is init of the new PID namespace.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before the death signal was set, the helper was reparented and getppid
    // differs.
    if (getppid() != parent) _exit(1);
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    // Keeps only the two pipe ends and /dev/null.
    CloseAllExcept({ready_wr.get(), pid_wr.get(), null_fd});
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    StdioToDevNull();
    const int net_flag = sb->scenario_.own_network ? CLONE_NEWNET : 0;
    // CLONE_NEWPID applies to children only, so the init forked below becomes PID 1 of the new
    // namespace.
    if (unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWUTS | net_flag) != 0) {
      (void)detail::WriteAll(ready_wr.get(), "ERR " + ErrnoText("unshare"));
      _exit(1);
    }
    // Init polls this descriptor and exits once the helper is gone.
    const int self_pidfd = PidfdOpen(getpid());
    if (self_pidfd < 0) {
      (void)detail::WriteAll(ready_wr.get(), "ERR " + ErrnoText("pidfd_open"));
      _exit(1);
    }
    const pid_t init = fork();
    if (init < 0) {
      (void)detail::WriteAll(ready_wr.get(), "ERR " + ErrnoText("fork init"));
      _exit(1);
    }
    if (init == 0) {
      // Init has no use for the pid pipe and takes ownership of the ready pipe's write end.
      close(pid_wr.Release());
      InitMain(sb->scenario_, sb->token_, ready_wr.Release(), self_pidfd, null_fd);
    }
    // With the helper's copy closed, end of file on the ready pipe depends only on init.
    ready_wr.Reset();
    const std::string pid_text = std::to_string(init);
    (void)detail::WriteAll(pid_wr.get(), pid_text);
    pid_wr.Reset();
    int status = 0;
    // The helper waits on init, so it lives as long as init does.
    while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  sb->helper_pid_ = helper;
  // Closing the parent's write ends lets the reads below see end of file.
  ready_wr.Reset();
  pid_wr.Reset();

  // One 120-second deadline covers both reads.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::string pid_text, ready;
  const bool pid_ok = ReadUntilEof(pid_rd.get(), &pid_text, deadline);
  const bool ready_ok = ReadUntilEof(ready_rd.get(), &ready, deadline);
  // The helper forked init from the host PID namespace, so this is init's host pid; the pidfd is
  // what the destructor signals.
  if (pid_ok && !pid_text.empty()) {
    sb->init_pid_ = static_cast<pid_t>(std::atoi(pid_text.c_str()));
    sb->init_pidfd_ = PidfdOpen(sb->init_pid_);
  }
  // Three failures are told apart: an "ERR" text from setup, end of file without "OK" (init died),
  // and the deadline.
  if (!ready_ok || !ready.starts_with("OK")) {
    if (ready.starts_with("ERR ")) {
      *error = "sandbox setup failed: " + ready.substr(4);
    } else {
      *error = ready_ok ? "sandbox init died during setup" : "sandbox setup timed out";
    }
    return nullptr;  // the destructor kills and reaps what was started
  }
  // Example: "OK 7 12" reads 7 from just after position 2, moves to the space at 4, then reads 12
  // and reaches the end; a bare "OK" adds nothing.
  for (size_t pos = 2; pos < ready.size();) {
    const size_t next = ready.find(' ', pos + 1);
    sb->loops_.push_back(std::atoi(ready.c_str() + pos + 1));
    pos = next == std::string::npos ? ready.size() : next;
  }

  // These descriptors are what EnterNamespaces joins; they reach init's root and namespaces
  // through its /proc entry.
  const std::string proc = "/proc/" + std::to_string(sb->init_pid_);
  sb->root_fd_ = open((proc + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  sb->mnt_ns_fd_ = open((proc + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
  sb->pid_ns_fd_ = open((proc + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC);
  sb->ipc_ns_fd_ = open((proc + "/ns/ipc").c_str(), O_RDONLY | O_CLOEXEC);
  sb->uts_ns_fd_ = open((proc + "/ns/uts").c_str(), O_RDONLY | O_CLOEXEC);
  sb->net_ns_fd_ = open((proc + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (sb->root_fd_ < 0 || sb->mnt_ns_fd_ < 0 || sb->pid_ns_fd_ < 0 || sb->ipc_ns_fd_ < 0 || sb->uts_ns_fd_ < 0 ||
      sb->net_ns_fd_ < 0) {
    *error = ErrnoText("open the namespaces of " + proc);
    return nullptr;
  }
  // Connected through init's root to the /dev/log socket; SyncSyslog sends on it.
  sb->log_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string log_path = proc + "/root/dev/log";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", log_path.c_str());
  if (sb->log_fd_ < 0 || connect(sb->log_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    *error = ErrnoText("connect " + log_path);
    return nullptr;
  }
  return sb;
}

Sandbox::~Sandbox() {
  if (inside_) return;  // a RunInSandbox child never tears down its parent's sandbox
  // Our descriptors keep the namespaces (and with them mounts and loop devices) alive: close
  // them first.
  for (int* fd : {&root_fd_, &mnt_ns_fd_, &pid_ns_fd_, &ipc_ns_fd_, &uts_ns_fd_, &net_ns_fd_, &log_fd_}) {
    // Each descriptor is set to -1 after closing, so none is closed twice.
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (init_pidfd_ >= 0) {
    // Signalling through the pidfd cannot reach another process that later reuses init's pid.
    syscall(SYS_pidfd_send_signal, init_pidfd_, SIGKILL, nullptr, 0);
    close(init_pidfd_);
  }
  if (helper_pid_ > 0) {
    // Killing and reaping the helper leaves no zombie behind.
    kill(helper_pid_, SIGKILL);
    while (waitpid(helper_pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // Mount teardown and loop autoclear finish asynchronously: wait until the loop devices that
  // this sandbox attached are free (or carry another owner's image).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // One 10-second deadline covers all the devices together.
  for (const int number : loops_) {
    while (std::chrono::steady_clock::now() < deadline && LoopBoundTo(number, token_)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

bool LoopBoundTo(int number, const std::string& token) {
  // False when the device has no backing file or it cannot be read; true while the backing file's
  // name contains the token, which the image names carry.
  const std::string path = "/sys/block/loop" + std::to_string(number) + "/loop/backing_file";
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  std::string backing;
  if (!detail::ReadAll(fd.get(), &backing)) return false;
  return backing.find(token) != std::string::npos;
}

std::string Sandbox::HostPath(const std::string& path) const {
  // Example: with init pid 500, "etc/x" and "/etc/x" both give "/proc/500/root/etc/x".
  if (inside_) return path;
  return "/proc/" + std::to_string(init_pid_) + "/root" + (path.starts_with('/') ? "" : "/") + path;
}

std::optional<std::string> Sandbox::ReadFile(const std::string& path) const {
  std::string content;
  // Works from the host through root_fd_; nullopt when the file cannot be opened or read.
  if (!detail::ReadFileInRoot(root_fd_, path, &content)) return std::nullopt;
  return content;
}

bool Sandbox::WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  std::string error;
  // The error text is dropped; only success is reported.
  return detail::WriteFileInRoot(root_fd_, path, content, mode, &error);
}

bool Sandbox::Exists(const std::string& path) const {
  // An O_PATH open needs no read permission, so this tests only whether the path resolves.
  Fd fd(detail::OpenInRoot(root_fd_, path, O_PATH));
  return fd.valid();
}

bool Sandbox::Remove(const std::string& path) { return detail::RemoveInRoot(root_fd_, path); }

bool Sandbox::SyncSyslog() const {
  // Sends a one-byte datagram carrying the pipe's write end; DrainSyslog stores the datagrams
  // queued before it, then closes its copy.
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  Fd rd(pipe_fds[0]), wr(pipe_fds[1]);
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  const int fd = wr.get();
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  if (sendmsg(log_fd_, &msg, MSG_NOSIGNAL) != 1) return false;
  // Only the copy held by init remains open after this, so end of file on rd means the drain has
  // run.
  wr.Reset();
  std::string ignored;
  return ReadUntilEof(rd.get(), &ignored, std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

std::vector<SyslogRecord> Sandbox::Syslog() const {
  std::vector<SyslogRecord> records;
  // A failed sync is reported but the file is still read.
  if (!SyncSyslog()) {
    std::fprintf(stderr, "oxn-sim: the syslog receiver did not answer; records may be missing\n");
  }
  std::string data;
  if (!detail::ReadFileInRoot(root_fd_, kSyslogFile, &data)) return records;
  // Frames: "<priority> <facility> <length>\n<text>\n".
  size_t pos = 0;
  // Example: "5 8 5\nhello\n" has its newline at 5, takes 5 bytes of text from 6 and moves pos to
  // 12; a frame cut short ends the parse.
  while (pos < data.size()) {
    const size_t eol = data.find('\n', pos);
    if (eol == std::string::npos) break;
    int priority = 0, facility = 0;
    size_t length = 0;
    if (std::sscanf(data.c_str() + pos, "%d %d %zu", &priority, &facility, &length) != 3 ||
        eol + 1 + length > data.size()) {
      break;
    }
    records.push_back({priority, facility, data.substr(eol + 1, length)});
    pos = eol + 1 + length + 1;
  }
  return records;
}

std::vector<Call> Sandbox::Calls() const {
  std::vector<Call> calls;
  std::string data;
  // One JSON object per line; lines that fail to parse or are not objects are skipped, and a last
  // line without a newline still counts.
  if (!detail::ReadFileInRoot(root_fd_, kCallLog, &data)) return calls;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t eol = data.find('\n', pos);
    if (eol == std::string::npos) eol = data.size();
    const std::string line = data.substr(pos, eol - pos);
    pos = eol + 1;
    JsonPtr obj = MakeJson(json_tokener_parse(line.c_str()));
    if (!obj || !json_object_is_type(obj.get(), json_type_object)) continue;
    Call call;
    json_object* value = nullptr;
    if (json_object_object_get_ex(obj.get(), "program", &value)) call.program = json_object_get_string(value);
    if (json_object_object_get_ex(obj.get(), "cwd", &value)) call.cwd = json_object_get_string(value);
    if (json_object_object_get_ex(obj.get(), "argv", &value) && json_object_is_type(value, json_type_array)) {
      for (size_t i = 0; i < json_object_array_length(value); ++i) {
        json_object* arg = json_object_array_get_idx(value, i);
        // The explicit length keeps arguments that contain NUL bytes whole.
        call.argv.emplace_back(json_object_get_string(arg), static_cast<size_t>(json_object_get_string_len(arg)));
      }
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<Call> Sandbox::Calls(const std::string& program) const {
  std::vector<Call> calls = Calls();
  // Matches the program path exactly as it appears in the log.
  std::erase_if(calls, [&](const Call& c) { return c.program != program; });
  return calls;
}

}  // namespace sim

namespace sim {

std::vector<std::string> Sandbox::ProgressRecords() const {
  std::vector<std::string> records;
  std::string data;
  // Each newline-terminated line is one record; text after the last newline is not returned.
  if (!detail::ReadFileInRoot(root_fd_, kProgressLog, &data)) return records;
  size_t start = 0;
  for (size_t nl; (nl = data.find('\n', start)) != std::string::npos; start = nl + 1) {
    records.push_back(data.substr(start, nl - start));
  }
  return records;
}

}  // namespace sim
