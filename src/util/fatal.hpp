// Ends the process with a message, for the few failures the system treats as
// fatal (the task runtime, the process globals, the settings folder, the main
// databases): the message on the error stream, then exit status 1, as a bad
// backend URL ends the start. Callable from any thread; never returns.
#pragma once

#include <string_view>

namespace belmo::util {

[[noreturn]] void fatal(std::string_view message);
// The same with the message in two pieces, `message` then `detail`, written
// without building the line first (for a failure that may be a lack of memory).
[[noreturn]] void fatal(std::string_view message, std::string_view detail);

}  // namespace belmo::util
