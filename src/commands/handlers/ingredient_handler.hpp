// The ingredient commands of the front end ("get_ingredients",
// "create_ingredients", "update_ingredients", "delete_ingredients"),
// synchronous: each runs on the thread that delivers the invocation, on the
// shared database.sqlite connection under its guard, then (for a change)
// wakes the drain and starts the change's direct upload in the background.
// Registered once at start-up, before the first dispatch.
#pragma once

namespace belmo::commands {

void register_ingredient_commands();

}  // namespace belmo::commands
