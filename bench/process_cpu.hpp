// The CPU time of another process (user + system, every thread, ended ones
// too) to the nanosecond, from its CPU-time clock: /proc/PID/stat counts it
// in clock ticks of 10 ms, too coarse for a start-up or a few sales.
#pragma once

#include <sys/types.h>
#include <time.h>

namespace belmo_bench {

// Seconds, or -1 when the clock cannot be read (the caller then falls back to
// /proc/PID/stat).
inline double process_cpu_seconds(pid_t pid) {
  clockid_t clock;
  timespec now{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &now) != 0) return -1;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace belmo_bench
