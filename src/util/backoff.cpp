#include "util/backoff.hpp"

#include <algorithm>

namespace belmo::util {

std::chrono::seconds backoff_delay(const BackoffPolicy& policy, std::int64_t step) {
  const std::int64_t longest = std::max<std::int64_t>(policy.longest.count(), 0);
  std::int64_t delay = policy.first.count();
  if (delay <= 0) return std::chrono::seconds(0);
  if (delay >= longest) return std::chrono::seconds(longest);
  if (policy.factor < 2) return std::chrono::seconds(delay);
  // At most log2(longest) rounds: the wait reaches the cap long before a
  // large step count runs out, and the division check keeps the product in
  // range.
  for (std::int64_t done = 0; done < step; ++done) {
    if (delay > longest / policy.factor) return std::chrono::seconds(longest);
    delay *= policy.factor;
  }
  return std::chrono::seconds(std::min(delay, longest));
}

}  // namespace belmo::util
