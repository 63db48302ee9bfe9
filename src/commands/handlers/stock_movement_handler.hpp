// The kardex commands of the front end ("get_stock_movements",
// "create_stock_movements"), synchronous: each runs on the thread that
// delivers the invocation, on the shared database.sqlite connection under
// its guard, and does its follow-up work (drain wake-up, upload launch)
// after the guard is released. Registered once at start-up.
#pragma once

namespace belmo::commands {

void register_stock_movement_commands();

}  // namespace belmo::commands
