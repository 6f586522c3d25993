// Boot media in the appliance sandbox: a stand-in for the appliance's checksum tool, checksum
// lists made by the archive tool's entry writer, boot-media update
// archives and boot partitions carrying such lists, a "/bin/sync" stand-in that damages an
// installed boot file a chosen number of times (so that the verification fails), and a bootloader
// script "uboot_do_upd.sh" that records its calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/sandbox.h"

namespace sim {

// Stand-in for "/usr/bin/cksum -o 3 FILE": prints "CRC SIZE FILE" for its last argument, CRC
// being the POSIX cksum CRC that the appliance's tool prints (the program sim-cksum).
Stub CksumStandIn();
// The CRC field that CksumStandIn prints for a file with this content.
std::string CksumStandInCrc(std::string_view content);

// The checksum-list entry of a file, made by the archive tool's entry writer (the one that
// `oxn-archive create` uses) on the content laid out in a private tmpfs: the tool's line (name
// relative to the directory), then size + window start and the sum of the sampled bytes, the
// window taken at offset % size (the writers pick the offset at random). A test failure and an
// empty text when the writer cannot run.
std::string ChecksumEntry(std::string_view name, std::string_view content, std::uint64_t offset);
// A list with one entry for every file (in byte order of the names), offsets drawn from seed.
std::string ChecksumList(const std::map<std::string, std::string>& files, std::uint64_t seed = 1);

// Puts the boot files into the directory dir of the scenario (usually its update directory) with
// their "checksum.nimb", and adds CksumStandIn unless the scenario has a "/usr/bin/cksum" stub.
void AddBootArchive(Scenario& scenario, const std::string& dir, const std::map<std::string, std::string>& files);
// Puts every file below the host directory dir (an update directory made by oxn-archive create)
// into the scenario's update directory (modes as for every scenario file), and adds
// CksumStandIn unless the scenario has a "/usr/bin/cksum" stub. False with *error set when the
// directory cannot be read.
bool AddArchiveDirectory(Scenario& scenario, const std::string& dir, std::string* error);
// What `oxn-archive create` makes an update directory from, given by content (names relative
// to their folder); the options of the same names.
struct ArchiveInputs {
  std::vector<std::pair<std::string, std::string>> set;  // the VERSION identity fields (--set)
  std::map<std::string, std::string> boot;               // --boot: the boot directory's files
  std::map<std::string, std::string> system_tree;        // --system-tree: packed into "hda1.tgz"
  std::optional<std::string> system;                     // --system: "hda1.tgz" as given (xz data)
  std::map<std::string, std::string> packages;           // --packages
  std::optional<std::string> indexdb, hdpack;            // --indexdb, --hdpack
};
// Makes an update directory with the archive library's create (run in a private tmpfs of a
// child process, so nothing reaches the host) and makes the scenario's update directory hold
// exactly its files (symbolic links left out); adds CksumStandIn unless the scenario has a
// "/usr/bin/cksum" stub. False with *error set to create's message when it refuses or fails.
bool AddCreatedArchive(Scenario& scenario, const ArchiveInputs& inputs, std::string* error);
// An ext2 boot partition holding the files and, unless told otherwise, their checksum list.
Disk BootPartition(const std::string& dev_path, const std::map<std::string, std::string>& files,
                   bool with_list = true);

// "/bin/sync" stand-in: its first `times` calls append a byte to "/tmp/bootmnt/<name>", so that
// the verification after each of the first `times` installs finds the file changed.
Stub DamagingSync(const std::string& name, int times);

// "/bin/cp" stand-in that copies as "cp -f SRC DST" and "cp -f SRC DIR" do, except that its first
// `times` copies from the backup folder "<volume>/nimbb@ckup" onto "/tmp/bootmnt/<name>" write
// half the file and are then killed (SIGKILL), as a restore cut short would be.
Stub KilledRestoreCopy(const std::string& name, int times);
// The same stand-in; its first copy of the update directory's <name> onto the boot partition
// writes half the file and then kills the whole run (its process group), as a kill of the update
// in the install would.
Stub KilledInstallCopy(const std::string& name);

// Records every call of the bootloader script (argv and working directory; see Sandbox::Calls).
inline constexpr char kBootloaderRecorder[] = "/.sim/bin/uboot_do_upd.sh";
// Content of a "uboot_do_upd.sh" that records its call and exits with exit_status; put it into the
// update directory and add BootloaderRecorder() to the stubs.
std::string BootloaderScript(int exit_status);
Stub BootloaderRecorder();

}  // namespace sim
