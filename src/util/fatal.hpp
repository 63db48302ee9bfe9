// Ends the process with a message, for the few failures the system treats as
// fatal (the task runtime, the process globals, the settings folder, the main
// databases). Callable from any thread; never returns.
#pragma once

#include <string_view>

namespace belmo::util {

[[noreturn]] void fatal(std::string_view message);

}  // namespace belmo::util
