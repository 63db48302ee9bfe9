// The recipe commands of the front end ("get_recipe", "save_recipe",
// "delete_recipe"), synchronous: each runs on the thread that delivers the
// invocation, on the shared database.sqlite connection under its guard. A
// change and its "recipe" outbox row are committed together; the drain is
// woken afterwards and uploads the row (no direct upload). Registered once
// at start-up, before the first dispatch.
#pragma once

namespace belmo::commands {

void register_recipe_commands();

}  // namespace belmo::commands
