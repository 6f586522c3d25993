// Storage pieces of the appliance sandbox: the partitioning tool's stand-in ("/sbin/sfdisk")
// answering from a partition table, the RAID system device "/dev/md0", and data volumes
// filled to a chosen free space.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/partition.h"
#include "sim/sandbox.h"

namespace sim {

// The line that sfdisk prints for p: device, start, end, sectors, type in hex and its name.
std::string SfdiskLine(const Partition& p);

// A stand-in for "/sbin/sfdisk" that answers "-l -uS -N<n> <disk>" with the line of that
// partition of table (nothing for a partition not in it or for other arguments) and exits with
// exit_status. Its calls are recorded like those of every stub.
Stub SfdiskStub(const std::vector<Partition>& table, int exit_status = 0);

// Adds SfdiskStub(scenario.partitions) unless the scenario has an "/sbin/sfdisk" stub already.
void AddSfdiskStub(Scenario& scenario);

// The partitions of a usual system disk: a 2.4 GiB system partition 1, swap 2, data 3.
std::vector<Partition> UsualSystemDisk();

// The RAID system device "/dev/md0" of the size given (whole KiB give an exact size in KiB),
// with an ext4 filesystem holding files.
Disk RaidSystemDevice(std::uint64_t size_bytes, const std::map<std::string, std::string>& files = {});

// Inside the sandbox's init, after its files are written: remounts the scenario's volumes that
// are marked read_only. False with *error set on failure.
bool RemountReadOnlyVolumes(const Scenario& scenario, std::string* error);

// Fills the volume mounted at mount_point (a tmpfs volume of the scenario, or any tmpfs) with
// the file ".fill" until exactly free_bytes are available to unprivileged users. free_bytes must
// be a multiple of the filesystem's block size. False with *error set when that cannot be met.
bool FillVolume(Sandbox& box, const std::string& mount_point, std::uint64_t free_bytes, std::string* error);

}  // namespace sim
