// The printer commands of the front end: "get_printers" (synchronous, the
// names of the installed printers) and "open_cash_drawer" (a task: pulses the
// drawer on the main printer of the settings and replies true, or fails with
// the printer error in its JSON form). Registered with the dispatcher once at
// start-up, before the first dispatch.
#pragma once

namespace belmo::commands {

void register_printer_commands();

}  // namespace belmo::commands
