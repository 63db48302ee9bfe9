#include "util/clock.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

namespace belmo::util {
namespace {

// Production never installs a clock, so `now()` reads the system clock
// without taking the lock while nothing is installed.
std::atomic<bool> g_installed{false};

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const Clock>& installed_clock() {
  static std::shared_ptr<const Clock> c;
  return c;
}

Instant system_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

Instant SystemClock::now() const { return system_now(); }

Instant now() {
  if (!g_installed.load(std::memory_order_acquire)) return system_now();
  std::shared_ptr<const Clock> c;
  {
    std::lock_guard lock(clock_mutex());
    c = installed_clock();
  }
  return c ? c->now() : system_now();
}

void set_clock(std::shared_ptr<const Clock> clock) {
  // Declared before the guard, so the old clock is released after unlocking.
  std::shared_ptr<const Clock> previous;
  std::lock_guard lock(clock_mutex());
  previous = std::move(installed_clock());
  installed_clock() = std::move(clock);
  g_installed.store(installed_clock() != nullptr, std::memory_order_release);
}

}  // namespace belmo::util
