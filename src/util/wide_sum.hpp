// Exact sums of 64-bit amounts: added in 128 bits (no run of amounts that
// fits in memory leaves that range), then held at the nearest end of the
// signed 64-bit range instead of wrapping round. Pure, any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace belmo::util {

__extension__ using WideSum = __int128;

inline std::int64_t held_to_i64(WideSum value) {
  constexpr WideSum lo = std::numeric_limits<std::int64_t>::min();
  constexpr WideSum hi = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::clamp(value, lo, hi));
}

}  // namespace belmo::util
