// The ticket commands of the front end: "print_recipe" (the recipe ticket on
// the main printer; its error is the printer's error in JSON form) and
// "print_kitchen" (accepts an order id and prints nothing: kitchen tickets
// are printed when orders are saved). Registered with the dispatcher once at
// start-up, before the first dispatch; each body runs as a task of its
// invocation.
#pragma once

namespace belmo::commands {

void register_print_commands();

}  // namespace belmo::commands
