// How GoogleTest shows a CommandError in a failed expectation: by its debug
// text. The one definition of PrintTo for it; every fixture that compares
// CommandErrors includes this header. Any thread.
#pragma once

#include "http/command_error.hpp"

#include <ostream>

namespace belmo::http {
inline void PrintTo(const CommandError& error, std::ostream* os) { *os << command_error_debug_fmt(error); }
}  // namespace belmo::http
