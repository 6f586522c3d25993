// A local user must not steer the root updater through the boot partition's shared objects: what
// an unprivileged user (nobody) plants at "/tmp/bootmnt" or at the old temporary list name, a
// swap of the mount point while the mount is held at its system call, and a boot semaphore held
// by that user. The real updater runs; nothing outside the run's own files changes, the status
// and the progress file agree, and no run hangs (each is bounded by the scenario's time limit).
#include <fcntl.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/core/bootlock/boot_lock.h"
#include "sim/boot_archive.h"
#include "tests/driver/driver_fixture.h"
#include "updater/bootmedia/bootmedia.h"

namespace oxn_test {
namespace {

constexpr uid_t kNobody = 65534;
constexpr int kTimeLimit = 60;  // seconds a run may take before the sandbox kills it
// A sanitized updater under strace: the leak checker cannot work under a tracer.
const std::vector<std::string> kTracedEnv = {"ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};

sim::Scenario Appliance() {
  auto s = NormalAppliance();
  s.run_timeout_s = kTimeLimit;
  return s;
}

// Runs a shell command as nobody in the appliance.
sim::RunResult AsNobody(sim::Sandbox& box, const std::string& command) {
  return box.Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", command});
}

// Every path under the installed system's defaults with a digest of each file's content.
std::string Snapshot(sim::Sandbox& box) {
  return box
      .Run({"/bin/sh", "-c",
            "find /etc.defaults | LC_ALL=C sort | while read -r f; do echo \"$f\"; "
            "[ -f \"$f\" ] && md5sum < \"$f\"; done"})
      .out;
}

// The partition holds the new set and verifies against its own list; nothing is left mounted.
void ExpectNewSetVerifies(sim::Sandbox& box) {
  EXPECT_EQ(box.ReadDiskFile("/dev/nimbboot2", "/zImage"), NewBootFiles().at("zImage"));
  sim::RunInSandbox(box, [] {
    ASSERT_EQ(NIMBBoot2Mount(), 0);
    EXPECT_EQ(NIMBBootVerifyPatch(kBootMountPoint), 0);
    EXPECT_EQ(NIMBBoot2Umount(), 0);
  });
  EXPECT_THAT(box.Run({"/bin/cat", "/proc/mounts"}).out, ::testing::Not(::testing::HasSubstr("/dev/nimbboot2")));
}

// The run ended by itself, and its last progress record is its status.
void ExpectHonestEnd(sim::Sandbox& box, int status, int expected, char letter) {
  EXPECT_EQ(status, expected) << "a status of 137 is a run the time limit killed";
  const auto records = box.ProgressRecords();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), Record(letter, -expected));
  // The file is overwritten in place: blanks of a longer earlier record may follow.
  const std::string file = box.ReadFile("/tmp/update.progress").value_or("");
  EXPECT_EQ(file.substr(0, file.find_last_not_of(' ') + 1), records.back().substr(0, records.back().find_last_not_of(' ') + 1));
}

TEST(HostileBootMedia, PlantedObjectsNeitherSteerNorStopTheUpdate) {
  struct Case {
    const char* name;
    const char* plant;  // run as nobody before the update
    const char* keeps;  // a planted object that must stay as it is ("" for none)
  };
  const Case cases[] = {
      {"link at the mount point", "ln -s /etc.defaults /tmp/bootmnt", ""},
      {"file at the mount point", "echo x > /tmp/bootmnt", ""},
      {"FIFO at the mount point", "mkfifo /tmp/bootmnt", ""},
      {"another user's mount point", "mkdir -m 0777 /tmp/bootmnt && ln -s /etc.defaults/VERSION /tmp/bootmnt/VERSION", ""},
      {"directory at the old list name", "mkdir /tmp/checksum.nimb.tmp", "/tmp/checksum.nimb.tmp"},
      {"link at the old list name", "ln -s /etc.defaults/VERSION /tmp/checksum.nimb.tmp", "/tmp/checksum.nimb.tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto box = sim::Sandbox::Create(Appliance(), &error);
    ASSERT_TRUE(box) << error;
    ASSERT_EQ(AsNobody(*box, c.plant).status, 0);
    const std::string before = Snapshot(*box);
    const std::string kept = *c.keeps != '\0' ? box->Run({"/bin/ls", "-ld", c.keeps}).out : "";
    const auto run = box->Run({kUpdateDir + "/updater"});
    ExpectHonestEnd(*box, run.status, 0, 'R');
    EXPECT_EQ(Snapshot(*box), before);
    if (*c.keeps != '\0') {
      EXPECT_EQ(box->Run({"/bin/ls", "-ld", c.keeps}).out, kept);
    }
    ExpectNewSetVerifies(*box);
  }
}

// While the updater is held at its mount call in the flash stage (a ptrace stop of the 4th mount:
// the three before remove the old tool archives), "/tmp/bootmnt" is swapped for a link to
// "/etc.defaults". nobody, who owned the directory before the run, can no longer do it: the update
// goes to the boot partition only. Root can (as a stand-in for anything that moves the mount
// point): the check after the mount finds the path no longer leads to the partition, the mount is
// undone and the stage ends with 21 before it changes anything.
TEST(HostileBootMedia, MountPointSwappedDuringTheMountIsNotFollowed) {
  for (const bool asRoot : {false, true}) {
    SCOPED_TRACE(asRoot ? "swapped by root" : "swapped by nobody");
    std::string error;
    auto box = sim::Sandbox::Create(Appliance(), &error);
    ASSERT_TRUE(box) << error;
    ASSERT_EQ(AsNobody(*box, "mkdir -m 0755 /tmp/bootmnt").status, 0);
    const std::string before = Snapshot(*box);
    const std::string swapper =
        asRoot ? "/bin/sh -c" : "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c";
    const std::string script =
        "/usr/bin/strace -f -o /dev/null -e trace=mount -e inject=mount:delay_enter=5000000:when=4 \"$1\" & sp=$!; "
        "i=0; found=; while [ -z \"$found\" ] && [ $i -lt 3000 ]; do "
        // the flash stage's record ('P', 0) comes before its mount: the mounts traced before it are the
        // three of stage 'A', not the one held
        "  case \"$(cat /tmp/update.progress 2>/dev/null)\" in P:*) "
        "    for p in $(pgrep -x updater); do case \"$(cat /proc/$p/syscall 2>/dev/null)\" in 165\\ *) found=$p;; esac; done;; "
        "  esac; "
        "  i=$((i + 1)); [ -n \"$found\" ] || sleep 0.01; done; "
        "[ -n \"$found\" ] || echo 'never held at the mount' >&2; " +
        swapper + " 'mv /tmp/bootmnt /tmp/bootmnt.gone && ln -s /etc.defaults /tmp/bootmnt' 2>/dev/null; "
        "wait $sp";
    const auto run = box->Run({"/bin/sh", "-c", script, "sh", kUpdateDir + "/updater"}, "/", kTracedEnv);
    EXPECT_THAT(run.err, ::testing::Not(::testing::HasSubstr("never held at the mount")));
    EXPECT_EQ(Snapshot(*box), before);
    if (!asRoot) {
      ExpectHonestEnd(*box, run.status, 0, 'R');
      ExpectNewSetVerifies(*box);
      continue;
    }
    ExpectHonestEnd(*box, run.status, 21, 'P');
    bool checked = false;
    for (const auto& r : box->Syslog()) checked |= r.text.find("/tmp/bootmnt is not the mount of /dev/nimbboot2") != std::string::npos;
    EXPECT_TRUE(checked);
    EXPECT_THAT(box->Run({"/bin/cat", "/proc/mounts"}).out, ::testing::Not(::testing::HasSubstr("/dev/nimbboot2")));
    EXPECT_EQ(box->ReadDiskFile("/dev/nimbboot2", "/zImage"), OldBootFiles().at("zImage"));
    EXPECT_EQ(box->ReadFile("/proc/sys/kernel/nimb_install_flag"), "0");
  }
}

// Holds the boot semaphore as nobody (with the undo flag) from a child of the calling process
// until Release() kills it (the kernel then gives the semaphore back) or the caller ends.
class NobodyHolder {
 public:
  NobodyHolder() {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      int id = -1;
      if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0 ||
          NIMBBootSemGet(&id) != 1) {
        _exit(1);
      }
      sembuf take{0, -1, SEM_UNDO};
      if (semop(id, &take, 1) != 0) _exit(1);
      (void)!write(ready[1], "1", 1);
      for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    held_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  NobodyHolder(const NobodyHolder&) = delete;
  NobodyHolder& operator=(const NobodyHolder&) = delete;
  ~NobodyHolder() { Release(); }
  bool held() const { return held_; }
  void Release() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// The pid of the process named updater that waits in semtimedop (220), or 0.
pid_t UpdaterInSemaphoreWait() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "updater") continue;
    std::ifstream call(entry.path() / "syscall");
    std::string nr;
    if (call >> nr && nr == "220") return static_cast<pid_t>(std::stol(entry.path().filename().string()));
  }
  return 0;
}

// nobody holds the 0666 boot semaphore at 0. The wait for it is bounded: when it times out (here
// the timed wait is made to report its time-out at once) the run ends with 21 at its first mount,
// before the flash records, and the partition is left as it was. A holder that lets go within the
// bound lets the run go on to the end.
TEST(HostileBootMedia, BootSemaphoreHeldByAnotherUserBoundsTheWait) {
  auto s = Appliance();
  std::string error;
  auto box = sim::Sandbox::Create(s, &error);
  ASSERT_TRUE(box) << error;
  sim::RunInSandbox(*box, [&] {
    NobodyHolder holder;
    ASSERT_TRUE(holder.held());
    const auto run = box->Run({"/usr/bin/strace", "-f", "-o", "/dev/null", "-e", "trace=semtimedop", "-e",
                               "inject=semtimedop:error=EAGAIN", kUpdateDir + "/updater"},
                              "/", kTracedEnv);
    ExpectHonestEnd(*box, run.status, 21, 'A');
    EXPECT_THAT(box->ProgressRecords(), ::testing::ElementsAre(Record('A', -21)));
  });
  EXPECT_EQ(box->ReadDiskFile("/dev/nimbboot2", "/zImage"), OldBootFiles().at("zImage"));
  bool busy = false;
  for (const auto& r : box->Syslog()) busy |= r.text.find("boot lock busy") != std::string::npos;
  EXPECT_TRUE(busy);

  sim::RunInSandbox(*box, [&] {
    NobodyHolder holder;
    ASSERT_TRUE(holder.held());
    const pid_t runner = fork();
    if (runner == 0) _exit(box->Run({kUpdateDir + "/updater"}).status);
    pid_t waiting = 0;
    for (int i = 0; i < 3000 && waiting == 0; ++i) {
      waiting = UpdaterInSemaphoreWait();
      if (waiting == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(waiting, 0) << "the updater never waited for the semaphore";
    holder.Release();
    int status = 0;
    ASSERT_EQ(waitpid(runner, &status, 0), runner);
    ASSERT_TRUE(WIFEXITED(status));
    ExpectHonestEnd(*box, WEXITSTATUS(status), 0, 'R');
  });
  ExpectNewSetVerifies(*box);
}

}  // namespace
}  // namespace oxn_test
