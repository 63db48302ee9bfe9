// The wall clock that the whole system reads: `util::now()` asks the clock
// installed for the process, the system clock unless a test installed another
// with `set_clock`. Any thread may call `now()` and `set_clock`; a clock
// being replaced stays alive until the calls already reading it return.
// Only tests and tools install clocks (tests/support/settable_clock.hpp).
#pragma once

#include <memory>

#include "util/time.hpp"

namespace belmo::util {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current UTC instant. Called from any thread.
  virtual Instant now() const = 0;
};

// The operating system's real-time clock.
class SystemClock final : public Clock {
 public:
  Instant now() const override;
};

// The current UTC instant by the installed clock.
Instant now();

// Installs `clock` for the whole process; an empty pointer restores the
// system clock.
void set_clock(std::shared_ptr<const Clock> clock);

}  // namespace belmo::util
