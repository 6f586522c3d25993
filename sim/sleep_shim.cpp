// sim-sleep-shim: preloaded into programs run inside a sandbox; scales the time that sleep,
// usleep, nanosleep and clock_nanosleep really wait by the factor in OXN_SIM_SLEEP_SCALE (and,
// in progress_tap.cpp, records the progress records that programs write).
// Clocks are not touched, so a program's own timing logic is unchanged; it only waits less.
#include <errno.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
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
