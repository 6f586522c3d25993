// sim-sleep-shim: preloaded into programs run inside a sandbox; scales the time that sleep,
// usleep, nanosleep and clock_nanosleep really wait by the factor in OXN_SIM_SLEEP_SCALE (and,
// in progress_tap.cpp, records the progress records that programs write).
// Clocks are not touched, so a program's own timing logic is unchanged; it only waits less.
//
// A scenario can also act at a given sleep, whatever the machine's speed: before the n-th
// relative sleep of a process for exactly U microseconds (as requested, before scaling), the
// script "/.sim/sleep-actions/U-n" is run with "/bin/sh" and the process id as its argument,
// and waited for.
#include <errno.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "sim/internal.h"

namespace {

double g_scale = 1.0;

__attribute__((constructor)) void ReadScale() {
  const char* text = std::getenv(sim::kSleepScaleVar);
  if (text == nullptr) return;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end != text && std::isfinite(value) && value > 0.0) g_scale = value;
}

constexpr char kActionDir[] = "/.sim/sleep-actions";

// Sleeps counted per requested length, for the process that counted them (a forked child
// starts afresh).
struct SleepCount {
  long long usec;
  long long count;
};
SleepCount g_counts[16];
pid_t g_counted_for = 0;

// Counts a sleep of usec microseconds and runs its action script, if the scenario has one.
void SleepAction(long long usec) {
  if (access(kActionDir, F_OK) != 0) return;
  const pid_t self = getpid();
  if (g_counted_for != self) {
    for (SleepCount& c : g_counts) c = SleepCount{0, 0};
    g_counted_for = self;
  }
  SleepCount* slot = nullptr;
  for (SleepCount& c : g_counts) {
    if (c.count > 0 && c.usec == usec) {
      slot = &c;
      break;
    }
    if (c.count == 0 && slot == nullptr) slot = &c;
  }
  if (slot == nullptr) return;
  slot->usec = usec;
  ++slot->count;
  char script[128];
  char pid_text[32];
  std::snprintf(script, sizeof script, "%s/%lld-%lld", kActionDir, usec, slot->count);
  std::snprintf(pid_text, sizeof pid_text, "%d", static_cast<int>(self));
  if (access(script, R_OK) != 0) return;
  char sh[] = "/bin/sh";
  char* argv[] = {sh, script, pid_text, nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, sh, nullptr, nullptr, argv, environ) != 0) return;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

double Seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; }

timespec FromSeconds(double s) {
  if (s <= 0) return timespec{0, 0};
  timespec t;
  t.tv_sec = static_cast<time_t>(s);
  t.tv_nsec = static_cast<long>((s - static_cast<double>(t.tv_sec)) * 1e9);
  if (t.tv_nsec >= 1000000000L) t.tv_nsec = 999999999L;
  return t;
}

// Sleeps the scaled relative time; on interruption *rem gets the unscaled remainder.
// Returns 0 or an errno value.
int ScaledSleep(clockid_t clock, const timespec* req, timespec* rem) {
  if (req == nullptr || req->tv_nsec < 0 || req->tv_nsec >= 1000000000L || req->tv_sec < 0) return EINVAL;
  const int saved = errno;
  SleepAction(static_cast<long long>(req->tv_sec) * 1000000 + req->tv_nsec / 1000);
  errno = saved;
  const timespec scaled = FromSeconds(Seconds(*req) * g_scale);
  timespec left{0, 0};
  const long r = syscall(SYS_clock_nanosleep, clock, 0, &scaled, &left);
  if (r == 0) return 0;
  const int error = errno;
  if (error == EINTR && rem != nullptr) *rem = FromSeconds(Seconds(left) / g_scale);
  return error;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int clock_nanosleep(clockid_t clock, int flags, const timespec* req,
                                                            timespec* rem) {
  if ((flags & TIMER_ABSTIME) == 0) return ScaledSleep(clock, req, rem);
  if (req == nullptr) return EINVAL;
  timespec now;
  if (clock_gettime(clock, &now) != 0) return errno;
  const double left = Seconds(*req) - Seconds(now);
  if (left <= 0) return 0;
  const timespec relative = FromSeconds(left);
  return ScaledSleep(clock, &relative, nullptr);
}

__attribute__((visibility("default"))) int nanosleep(const timespec* req, timespec* rem) {
  const int error = ScaledSleep(CLOCK_REALTIME, req, rem);
  if (error == 0) return 0;
  errno = error;
  return -1;
}

__attribute__((visibility("default"))) int usleep(useconds_t usec) {
  const timespec req{static_cast<time_t>(usec / 1000000), static_cast<long>(usec % 1000000) * 1000};
  const int error = ScaledSleep(CLOCK_REALTIME, &req, nullptr);
  if (error == 0) return 0;
  errno = error;
  return -1;
}

__attribute__((visibility("default"))) unsigned int sleep(unsigned int seconds) {
  const timespec req{static_cast<time_t>(seconds), 0};
  timespec rem{0, 0};
  if (ScaledSleep(CLOCK_REALTIME, &req, &rem) == 0) return 0;
  return static_cast<unsigned int>(rem.tv_sec + (rem.tv_nsec > 0 ? 1 : 0));
}

}  // extern "C"
