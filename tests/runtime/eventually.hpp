// The waits the runtime tests share.
#pragma once

#include "support/eventually.hpp"

#include <chrono>

namespace belmo::runtime_tests {

using support::eventually;

// Long enough for a wait that should not end to show that it did not.
inline constexpr std::chrono::milliseconds kQuiet{30};
inline constexpr std::chrono::seconds kLong{10};

}  // namespace belmo::runtime_tests
