// Shared pieces of the driver scenario tests: a normal appliance, and a runner that records
// every progress record the updater writes.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/boot_archive.h"
#include "sim/sandbox.h"
#include "sim/storage.h"

namespace oxn_test {

inline const std::string kUpdateDir = "/volume1/upd@te";

inline std::string Record(char letter, int value) {
  return std::string(1, letter) + ":" + std::to_string(value) + ":      ";
}

// The boot files on boot partition 2 (with their checksum list) and in the archive.
inline std::map<std::string, std::string> OldBootFiles() {
  return {{"zImage", "old kernel"}, {"rd.gz", "old ram disk"}, {"grub_cksum.nimb", "old grub checksums"}};
}
inline std::map<std::string, std::string> NewBootFiles() {
  return {{"zImage", "new kernel image"}, {"rd.gz", "new ram disk"}, {"grub_cksum.nimb", "new grub checksums"}};
}

// A normal (not network-install) appliance with an installed system and an unpacked archive.
inline sim::Scenario NormalAppliance() {
  sim::Scenario s;
  s.initrd = true;
  s.files["/etc.defaults/nimbinfo.conf"] =
      "unique=\"nimb_x86_64_ds1\"\nsupport_emmc_boot=\"no\"\nsupport_dual_head=\"no\"\n";
  s.files["/etc.defaults/VERSION"] =
      "majorversion=\"7\"\nminorversion=\"1\"\nbuildphase=\"GM\"\nbuildnumber=\"42962\"\n"
      "productversion=\"7.1\"\n";
  s.files[kUpdateDir + "/VERSION"] =
      "unique=\"nimb_x86_64_ds1\"\nmajorversion=\"7\"\nminorversion=\"2\"\nbuildphase=\"GM\"\n"
      "buildnumber=\"64570\"\nproductversion=\"7.2\"\nextractsize=\"1000\"\npackageextractsize=\"10\"\n"
      "indexdbextractsize=\"10\"\nnimbhdpackimgextractsize=\"10\"\n";
  s.files["/volume1/nimbb@ckup/zImage"] = "old kernel";
  s.kernel["nimb_install_flag"] = "0";
  s.disks.push_back(sim::BootPartition("/dev/nimbboot2", OldBootFiles()));
  sim::AddBootArchive(s, kUpdateDir, NewBootFiles());
  s.partitions = sim::UsualSystemDisk();
  return s;
}

// Turns the appliance into a network install (no /initrd) whose disk carries the installed
// system's root partition "/dev/sda1".
inline void MakeNetworkInstall(sim::Scenario& s) {
  s.initrd = false;
  sim::Disk root;
  root.dev_path = "/dev/sda1";
  root.fs_type = "ext4";
  for (const char* path : {"/etc.defaults/VERSION", "/etc.defaults/nimbinfo.conf"}) {
    if (s.files.count(path) != 0) root.files[path] = s.files.at(path);
  }
  s.disks.push_back(root);
}

struct UpdaterRun {
  std::unique_ptr<sim::Sandbox> box;
  sim::RunResult result;
  std::vector<std::string> records;  // every progress record written, in order

  bool Logged(const std::string& text) const {
    for (const auto& r : box->Syslog()) {
      if (r.text.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::optional<std::string> Progress() const { return box->ReadFile("/tmp/update.progress"); }
  std::string UpdateLog() const { return box->ReadFile("/var/log/nimbupdate.log").value_or(""); }
  bool BackupFolderKept() const { return box->Exists("/volume1/nimbb@ckup"); }
};

// Builds the appliance and runs "<argv0> options..." in it (argv0 defaults to the installed updater).
inline UpdaterRun RunUpdater(const sim::Scenario& scenario, const std::vector<std::string>& options,
                             const std::vector<std::string>& command = {}) {
  UpdaterRun run;
  std::string error;
  run.box = sim::Sandbox::Create(scenario, &error);
  if (!run.box) {
    ADD_FAILURE() << "sandbox: " << error;
    return run;
  }
  std::vector<std::string> argv = command.empty() ? std::vector<std::string>{scenario.update_dir + "/updater"} : command;
  argv.insert(argv.end(), options.begin(), options.end());
  run.result = run.box->Run(argv);
  run.records = run.box->ProgressRecords();
  return run;
}

// Every file of boot partition 2 with its content (the filesystem's lost+found left out), read in
// the appliance through a read-only mount that is gone again afterwards.
inline std::map<std::string, std::string> PartitionFiles(sim::Sandbox& box) {
  const auto listing = box.Run({"/bin/sh", "-c",
                                "mkdir -p /tmp/look && mount -o ro /dev/nimbboot2 /tmp/look && "
                                "ls -A /tmp/look; s=$?; umount /tmp/look; rmdir /tmp/look; exit $s"});
  EXPECT_EQ(listing.status, 0) << listing.err;
  std::map<std::string, std::string> files;
  std::istringstream names(listing.out);
  for (std::string name; std::getline(names, name);) {
    if (name != "lost+found") files[name] = box.ReadDiskFile("/dev/nimbboot2", "/" + name).value_or("(unreadable)");
  }
  return files;
}

}  // namespace oxn_test
