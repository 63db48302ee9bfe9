/*
 * Gives tests control of the program's clock and time zone. The clock is one atomic nanosecond
 * count, so threads can read it while a test moves it; the scoped types install a clock or zone
 * when built and undo that when destroyed.
 */
#include "support/settable_clock.hpp"

#include <cstdlib>

#include "util/local_zone.hpp"

namespace belmo::test {

SettableClock::SettableClock(util::Instant start) : nanos_(start.time_since_epoch().count()) {}

util::Instant SettableClock::now() const {
  return util::Instant{std::chrono::nanoseconds{nanos_.load(std::memory_order_acquire)}};
}

void SettableClock::set(util::Instant t) {
  nanos_.store(t.time_since_epoch().count(), std::memory_order_release);
}

void SettableClock::advance(std::chrono::nanoseconds by) {
  // A single atomic addition, so concurrent advances all count.
  nanos_.fetch_add(by.count(), std::memory_order_acq_rel);
}

ScopedClock::ScopedClock(util::Instant start) : clock_(std::make_shared<SettableClock>(start)) {
  util::set_clock(clock_);
}

ScopedClock::~ScopedClock() { util::set_clock(nullptr); }

ScopedTimeZone::ScopedTimeZone(const std::string& zone) {
  // Copied before setenv, which may invalidate the pointer getenv returned.
  if (const char* tz = std::getenv("TZ")) previous_ = tz;
  setenv("TZ", zone.c_str(), 1);
  util::LocalZone::reload();
}

ScopedTimeZone::~ScopedTimeZone() {
  // An unset TZ is kept apart from an empty one and is unset again.
  if (previous_) setenv("TZ", previous_->c_str(), 1);
  else unsetenv("TZ");
  util::LocalZone::reload();
}

}  // namespace belmo::test
