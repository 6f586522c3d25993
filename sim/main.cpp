// oxn-sim: runs a command, or an interactive shell, inside a throwaway appliance built from a
// JSON scenario, and shows what the run left behind (progress, message and log files, syslog
// records, stub calls).
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sim/boot_archive.h"
#include "sim/sandbox.h"

namespace {

// Returns 2, which main passes on as the exit status for every bad command line.
int Usage() {
  std::fprintf(stderr,
               "usage: oxn-sim run SCENARIO.json [--archive DIR] -- COMMAND [ARGS...]\n"
               "       oxn-sim shell SCENARIO.json [--archive DIR]\n"
               "  --archive DIR: the update directory made by oxn-archive create, put into the\n"
               "                 scenario's update directory\n");
  return 2;
}

void Section(const char* title, const std::string& body) {
  std::printf("--- %s ---\n%s", title, body.c_str());
  // Ensures the next section header starts on its own line; an empty body prints only the header.
  if (!body.empty() && body.back() != '\n') std::printf("\n");
}

void ShowFile(sim::Sandbox& sb, const char* path) {
  const auto content = sb.ReadFile(path);
  Section(path, content ? *content : "(absent)\n");
}

// "P:60:      " -> "P:60:       flash stage, 60%", as the user interface reads a record: the
// letter, and the number before the second colon.
std::string DescribeProgress(const std::string& record) {
  static const std::map<char, std::string> kStages = {{'A', "analysis"}, {'P', "flash stage"}, {'C', "copy stage"},
                                                      {'R', "completed"}, {'S', "completed"}};
  // An empty record is shown as the unknown stage '?'.
  const char letter = record.empty() ? '?' : record[0];
  const auto colon = record.find(':', 2);
  // The number runs from index 2 to the next colon. For example, "P:60:" gives "60" and "P:-3:"
  // gives "-3", shown as "failed with status 3". A record without that colon gets "?".
  const std::string number = record.size() > 2 && colon != std::string::npos ? record.substr(2, colon - 2) : "?";
  const auto stage = kStages.find(letter);
  std::string text = "[" + record + "]  " + (stage != kStages.end() ? stage->second : std::string("unknown stage"));
  // A negative number is checked before the completion letters, so a failed 'R' or 'S' record
  // still reports its status.
  if (!number.empty() && number[0] == '-') return text + ", failed with status " + number.substr(1);
  if (letter == 'R' || letter == 'S') return text;
  return text + ", " + number + "%";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  if (mode != "run" && mode != "shell") return Usage();
  // argv[1] is the mode and argv[2] the scenario; "--archive DIR" is recognised only right after
  // the scenario.
  int next = 3;
  std::string archive;
  if (argc > next + 1 && std::strcmp(argv[next], "--archive") == 0) {
    archive = argv[next + 1];
    next += 2;
  }
  // Run needs "--" and at least one command word after it, which means argc >= next + 2.
  if (mode == "run" && (argc < next + 2 || std::strcmp(argv[next], "--") != 0)) return Usage();
  if (mode == "shell" && argc != next) return Usage();

  std::string error;
  auto scenario = sim::LoadScenario(argv[2], &error);
  if (!scenario) {
    std::fprintf(stderr, "oxn-sim: %s\n", error.c_str());
    return 2;
  }
  if (!archive.empty() && !sim::AddArchiveDirectory(*scenario, archive, &error)) {
    std::fprintf(stderr, "oxn-sim: %s\n", error.c_str());
    return 2;
  }
  // The timing covers only the sandbox's creation, not the loading of the scenario or the archive.
  const auto start = std::chrono::steady_clock::now();
  auto sb = sim::Sandbox::Create(*scenario, &error);
  if (!sb) {
    std::fprintf(stderr, "oxn-sim: %s\n", error.c_str());
    return 2;
  }
  const auto setup_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (mode == "shell") {
    std::fprintf(stderr, "oxn-sim: appliance ready in %lld ms; exit the shell to tear it down\n",
                 static_cast<long long>(setup_ms));
    // The shell's exit status becomes oxn-sim's; the appliance is torn down when sb goes out of
    // scope on return.
    return sb->RunInteractive({"/bin/sh", "-i"});
  }

  const std::vector<std::string> command(argv + next + 1, argv + argc);
  const sim::RunResult result = sb->Run(command);
  std::printf("oxn-sim: appliance ready in %lld ms\n", static_cast<long long>(setup_ms));
  std::printf("--- exit status: %d ---\n", result.status);
  Section("stdout", result.out);
  Section("stderr", result.err);
  std::string progress;
  // ProgressRecords holds every record written, while the file shown next keeps only the last one.
  for (const auto& record : sb->ProgressRecords()) progress += DescribeProgress(record) + "\n";
  Section("progress records, in the order written", progress);
  ShowFile(*sb, "/tmp/update.progress");
  ShowFile(*sb, "/tmp/update.message");
  ShowFile(*sb, "/var/log/nimbupdate.log");
  std::string records;
  for (const auto& r : sb->Syslog()) {
    records += "<" + std::to_string(r.priority) + "> " + r.text;
    // The check is never made on an empty string, because a record was just appended.
    if (records.back() != '\n') records += '\n';
  }
  Section("syslog", records);
  std::string calls;
  for (const auto& c : sb->Calls()) {
    calls += c.program + " [cwd " + c.cwd + "]:";
    for (const auto& a : c.argv) calls += " '" + a + "'";
    calls += '\n';
  }
  Section("stub calls", calls);
  // The command's own exit status becomes oxn-sim's, which is why setup failures use 2.
  return result.status;
}
