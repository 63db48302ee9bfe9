// The growing wait between retries of a failing step. Each caller keeps its
// own figures (the first wait, the growth factor, the longest wait) in a
// BackoffPolicy and asks for the wait of one step: step 0 waits `first`,
// each further step multiplies the wait by `factor`, and no wait exceeds
// `longest`. The caller maps its own count to the step ("attempts",
// "failures - 1"); a negative step waits as step 0. Any step, however large,
// gives a defined wait: the growth stops at the cap instead of overflowing.
// No jitter: retries of one step are spaced the same on every run.
// Pure; any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace belmo::util {

struct BackoffPolicy {
  std::chrono::seconds first;
  std::chrono::seconds longest;
  std::int64_t factor = 2;
};

// min(first * factor^step, longest); a factor below 2 keeps `first` (capped),
// a `first` of zero or less waits nothing.
std::chrono::seconds backoff_delay(const BackoffPolicy& policy, std::int64_t step);

}  // namespace belmo::util
