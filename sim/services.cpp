// Service layer files and database tool stand-ins for scenarios.
#include "sim/services.h"

namespace sim {

std::string ServiceLayerPath(int layer, const std::string& service) {
  // Any layer other than 0 or 1 maps to the runtime folder. For example, ServiceLayerPath(1,
  // "web") gives the override folder plus "/web.cfg".
  const char* dir = layer == 0 ? kServiceBaseDir : layer == 1 ? kServiceOverrideDir : kServiceRuntimeDir;
  return std::string(dir) + "/" + service + ".cfg";
}

std::string ServiceBaseFile(const std::string& auto_start, const std::string& extra_members) {
  // auto_start and extra_members are inserted as they are, without escaping, so they must already
  // be valid JSON text.
  std::string text = "{\n  \"auto_start\": \"" + auto_start +
                     "\",\n  \"init_job_map\": { \"upstart\": [ \"job\" ] }";
  if (!extra_members.empty()) text += ",\n  " + extra_members;
  return text + "\n}\n";
}

void AddService(Scenario& scenario, const std::string& service, const ServiceLayers& layers) {
  const std::string* texts[] = {&layers.base, &layers.override_layer, &layers.runtime};
  // Index i here matches the folder that ServiceLayerPath(i, ...) picks. A non-empty text
  // overwrites any file the scenario already had at that path.
  for (int layer = 0; layer < 3; ++layer) {
    if (!texts[layer]->empty()) scenario.files[ServiceLayerPath(layer, service)] = *texts[layer];
  }
}

void AddDatabaseTools(Scenario& scenario, bool s20_script, int stop_status) {
  scenario.files[std::string(kPgDataDir) + "/"] = "";
  Stub service{s20_script ? kPgServiceScript : kPgServiceScriptOld, StubAnswer{}, {}, ""};
  // Only the second call gets stop_status; every other call gets the default StubAnswer.
  service.nth[2] = StubAnswer{stop_status, "", ""};  // the second call is "stop"
  scenario.stubs.push_back(service);
  // The snippet sends stat's error output into kPgDumpSeen as well, so a missing dump script
  // leaves stat's error text there instead of its fields.
  Stub dump{kPgDumpAll, StubAnswer{0, "pg_dumpall: done\n", ""}, {}, ""};
  // "$5" is the dump file after "-U postgres --disable-triggers -f".
  dump.shell = std::string("stat -c '%s %a %u %F' /tmp/.@DDPGDUMP.sh > ") + kPgDumpSeen +
               " 2>&1; echo '-- dump' > \"$5\"";
  scenario.stubs.push_back(dump);
}

bool LinkDatabaseFolder(Sandbox& sandbox) {
  // Runs inside the sandbox. The -sfn options replace an existing link instead of creating a new
  // link inside it.
  return sandbox.Run({"/bin/sh", "-c", std::string("mkdir -p /var/services && ln -sfn ") + kPgDataDir +
                                           " /var/services/pgsql"})
             .status == 0;
}

}  // namespace sim
