// Test clocks and zones: a `SettableClock` that tests set and advance, the
// `ScopedClock` that installs one for the process and puts the system clock
// back, and the `ScopedTimeZone` that sets TZ and restores it. Install and
// restore from the test's own thread; the clock itself may be read and
// moved from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "util/clock.hpp"

namespace belmo::test {

class SettableClock final : public util::Clock {
 public:
  explicit SettableClock(util::Instant start);

  util::Instant now() const override;
  void set(util::Instant t);
  void advance(std::chrono::nanoseconds by);

 private:
  std::atomic<std::int64_t> nanos_;
};

// Installs a settable clock (starting at `start`) while it lives; restores
// the system clock when it goes.
class ScopedClock {
 public:
  explicit ScopedClock(util::Instant start);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

  SettableClock& clock() { return *clock_; }
  void set(util::Instant t) { clock_->set(t); }
  void advance(std::chrono::nanoseconds by) { clock_->advance(by); }

 private:
  std::shared_ptr<SettableClock> clock_;
};

// Sets TZ to `zone` (a POSIX rule such as "EST5EDT,M3.2.0/3,M11.1.0" or a
// tzdata name such as "America/Bogota") and re-reads it; restores the
// previous TZ (or its absence) when it goes.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace belmo::test
