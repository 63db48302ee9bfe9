// The bridge between the window's command handler and the dispatcher. The
// GTK main thread never blocks: task commands are started on the pool, and
// the synchronous commands run one at a time, in arrival order, on one
// thread of their own (so they keep the order the front end sent them in).
// Answers go back through the shell's completion, which returns to the main
// thread by itself.
#pragma once

#include "shell/command_handler.hpp"

namespace belmo::app {

shell::CommandHandler window_command_handler();

}  // namespace belmo::app
