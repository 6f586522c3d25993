// Appliance pieces for the service configuration and the post-update actions: the three layer
// files of a service in a scenario, and the database tools that the dump script of an old
// installation calls (the service scripts and pg_dumpall), as stand-ins that record their calls.
#pragma once

#include <string>

#include "sim/sandbox.h"

namespace sim {

inline constexpr char kServiceBaseDir[] = "/usr/nimb/etc/nimbservice.d";
inline constexpr char kServiceOverrideDir[] = "/usr/nimb/etc/nimbservice.override";
inline constexpr char kServiceRuntimeDir[] = "/run/nimbservice/service";

// "<folder of the layer>/<service>.cfg" for layer 0 (base), 1 (override) or 2 (runtime).
std::string ServiceLayerPath(int layer, const std::string& service);

// A valid base file: "auto_start" and an "init_job_map" with one upstart job, followed by the
// given top-level members (JSON text without braces, e.g. "\"is_package\": \"yes\"").
std::string ServiceBaseFile(const std::string& auto_start = "yes", const std::string& extra_members = "");

// The layer files of one service; an empty text writes no file of that layer.
struct ServiceLayers {
  std::string base;
  std::string override_layer;
  std::string runtime;
};
void AddService(Scenario& scenario, const std::string& service, const ServiceLayers& layers);

// The database of an old installation: its data folder, reached through the link
// "/var/services/pgsql" (made by LinkDatabaseFolder once the appliance exists).
inline constexpr char kPgDataDir[] = "/volume1/@database/pgsql";
inline constexpr char kPgServiceScript[] = "/usr/nimb/etc.defaults/rc.sysv/S20pgsql.sh";
inline constexpr char kPgServiceScriptOld[] = "/usr/nimb/etc.defaults/rc.sysv/pgsql.sh";
inline constexpr char kPgDumpAll[] = "/usr/bin/pg_dumpall";
// Written by the pg_dumpall stand-in while it runs: "<size> <mode> <uid> <type>" of the dump
// script "/tmp/.@DDPGDUMP.sh" as stat shows it (a symbolic link is not followed).
inline constexpr char kPgDumpSeen[] = "/run/pgdump-seen";

// Adds the stand-ins: the database service script (the "S20" name, or the older name when
// s20_script is false), whose "stop" call ends with stop_status (the script's own exit status),
// and pg_dumpall, which writes a dump file and prints "pg_dumpall: done".
void AddDatabaseTools(Scenario& scenario, bool s20_script = true, int stop_status = 0);
// Makes the link "/var/services/pgsql" to the data folder. False when that fails.
[[nodiscard]] bool LinkDatabaseFolder(Sandbox& sandbox);

}  // namespace sim
