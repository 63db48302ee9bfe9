// The machine's local time zone, over the C runtime (localtime_r with
// tm_gmtoff). The zone is the process's TZ as the C library read it at the
// last tzset(); `LocalZone::reload` re-reads it. Any thread may call the
// lookups; only one thread may change TZ, and only while no other thread uses
// the zone (tests do it at the start of a case and restore it at the end:
// setenv, then `reload`).
//
// Wall times are resolved explicitly: a local date and time of day names
// zero instants (skipped by a clock change), one, or two (repeated by a clock
// change). Nothing here moves a skipped wall time to a neighbouring one.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

#include "util/time.hpp"

namespace belmo::util {

// A local calendar date and time of day, with the offset from UTC in force.
struct LocalDateTime {
  std::chrono::year_month_day date;
  std::chrono::nanoseconds time_of_day{0};  // 0 up to (not including) 24 h
  std::chrono::seconds offset{0};           // local minus UTC
};

// The instants that a local wall time names, earliest first.
struct WallTimeInstants {
  std::size_t count = 0;  // 0: skipped; 1: unique; 2: repeated
  std::array<Instant, 2> at{};

  bool unique() const { return count == 1; }
  Instant earliest() const { return at[0]; }  // only when count > 0
};

class LocalZone {
 public:
  // Re-reads TZ (tzset). Call after changing the TZ environment variable.
  static void reload();

  // Local minus UTC at the instant (zero when the runtime cannot tell).
  static std::chrono::seconds offset_at(Instant t);

  static LocalDateTime local_of(Instant t);

  // The instants whose local date and time of day are the ones given. A
  // time of day outside 0..24 h, or an invalid date, names none. Handles the
  // clock changes of real zones (one change in any day and a half).
  static WallTimeInstants resolve(std::chrono::year_month_day date, std::chrono::nanoseconds time_of_day);
};

}  // namespace belmo::util
