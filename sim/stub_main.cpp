// sim-stub: stand-in for one of the appliance's own programs inside a sandbox. The sandbox
// copies it to every stub path. A call records itself (program, argv, cwd) in the call log,
// runs the stub's optional shell snippet and answers with the configured output, error output
// and exit status (the answer for the n-th call when one is configured).
#include <fcntl.h>
#include <json-c/json.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/internal.h"

namespace {

using JsonPtr = std::unique_ptr<json_object, decltype(&json_object_put)>;

// Continues after short writes; any write error abandons the rest.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until end of file or an error; on an error it returns what was read so far.
std::string ReadFd(int fd) {
  std::string data;
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  return data;
}

std::string JsonString(json_object* obj, const char* key) {
  json_object* value = nullptr;
  // A missing key gives "", which callers treat as no snippet or no output.
  if (!json_object_object_get_ex(obj, key, &value)) return "";
  return std::string(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
}

// Appends this call to the log under an exclusive lock and returns its number among the calls
// of the same program (1 for the first).
int RecordCall(const std::string& program, int argc, char** argv) {
  // If the log cannot be opened, the call is not recorded and counts as the first. O_APPEND puts
  // each line at the end, while the read starts at offset 0 of the fresh descriptor.
  const int fd = open(sim::kCallLog, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return 1;
  // The lock is held across read, count and append, so two concurrent calls of one program cannot
  // get the same number.
  flock(fd, LOCK_EX);
  const std::string log = ReadFd(fd);
  int count = 0;
  size_t pos = 0;
  // Each line is one JSON object, and lines that do not parse are skipped. Two earlier lines for
  // this program make the result 3.
  while (pos < log.size()) {
    size_t eol = log.find('\n', pos);
    if (eol == std::string::npos) eol = log.size();
    JsonPtr call(json_tokener_parse(log.substr(pos, eol - pos).c_str()), &json_object_put);
    if (call && JsonString(call.get(), "program") == program) ++count;
    pos = eol + 1;
  }
  char cwd[PATH_MAX];
  JsonPtr call(json_object_new_object(), &json_object_put);
  json_object_object_add(call.get(), "program", json_object_new_string(program.c_str()));
  json_object* args = json_object_new_array();
  for (int i = 0; i < argc; ++i) json_object_array_add(args, json_object_new_string(argv[i]));
  json_object_object_add(call.get(), "argv", args);
  // A failing getcwd is recorded as "?".
  json_object_object_add(call.get(), "cwd", json_object_new_string(getcwd(cwd, sizeof cwd) ? cwd : "?"));
  std::string line = json_object_to_json_string_ext(call.get(), JSON_C_TO_STRING_PLAIN);
  line += '\n';
  (void)WriteAll(fd, line);
  flock(fd, LOCK_UN);
  close(fd);
  return count + 1;
}

void RunSnippet(const std::string& snippet, int argc, char** argv) {
  // With sh -c, argv[0] becomes $0 and argv[1] becomes $1, so the snippet sees the stub's own
  // arguments as positional parameters.
  std::vector<char*> args = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(snippet.c_str())};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execv("/bin/sh", args.data());
    _exit(127);
  }
  if (pid > 0) {
    int status;
    // Waits so the snippet's effects happen before the answer is written; the snippet's exit
    // status is not used.
    while (waitpid(pid, &status, 0) < 0) {
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  char exe[PATH_MAX];
  // readlink does not add a terminating NUL, so one byte is kept free for it.
  const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) {
    std::fprintf(stderr, "sim-stub: cannot read /proc/self/exe\n");
    return 127;
  }
  exe[len] = '\0';
  std::string config_text;
  // A missing config file leaves config_text empty, which fails to parse and leads to the 127
  // branch.
  const int config_fd = open(sim::StubConfigPath(exe).c_str(), O_RDONLY | O_CLOEXEC);
  if (config_fd >= 0) {
    config_text = ReadFd(config_fd);
    close(config_fd);
  }
  JsonPtr config(json_tokener_parse(config_text.c_str()), &json_object_put);
  if (!config) {
    // Recorded under the executable's path, so unconfigured calls still show up in the log.
    RecordCall(exe, argc, argv);
    std::fprintf(stderr, "sim-stub: no answers configured for %s\n", exe);
    return 127;
  }
  const std::string program = JsonString(config.get(), "program");
  // The log and the call count use the configured program name, not the executable path.
  const int n = RecordCall(program, argc, argv);
  const std::string snippet = JsonString(config.get(), "shell");
  if (!snippet.empty()) RunSnippet(snippet, argc, argv);

  json_object* answer = nullptr;
  json_object* nth = nullptr;
  // The nth answer is looked up by the decimal call number (n = 2 looks up key "2"); otherwise the
  // call falls back to "answer".
  if (!json_object_object_get_ex(config.get(), "nth", &nth) ||
      !json_object_object_get_ex(nth, std::to_string(n).c_str(), &answer)) {
    json_object_object_get_ex(config.get(), "answer", &answer);
  }
  // No answer at all means exit 0 with no output.
  if (answer == nullptr) return 0;
  // Flushes stdio first, so buffered text cannot land after the raw writes.
  std::fflush(nullptr);
  (void)WriteAll(1, JsonString(answer, "out"));
  (void)WriteAll(2, JsonString(answer, "err"));
  json_object* status = nullptr;
  // A missing exit_status gives 0.
  return json_object_object_get_ex(answer, "exit_status", &status) ? json_object_get_int(status) : 0;
}
