/*
 * Prints the recipe ticket from a text sent by the front end and answers null, or the printer's
 * error as JSON; the kitchen command only checks its argument.
 */
#include "commands/handlers/print_handler.hpp"

#include "commands/dispatcher.hpp"
#include "config/store.hpp"
#include "print/printer.hpp"
#include "print/tickets.hpp"

#include <nlohmann/json.hpp>

namespace belmo::commands {

namespace {

Reply print_recipe(const Arguments& args) {
  auto data = args.text("data");
  if (!data) return reply_argument_error(data.error());
  // The settings are read at each call, so a changed configuration applies from the next ticket
  // on.
  auto printed = print::print_recipe_ticket(config::config_snapshot(), *data);
  if (!printed) return std::unexpected(nlohmann::ordered_json(print::printer_error_to_json(printed.error())));
  return reply_null();
}

// A missing or wrongly typed "orderId" is still an argument error; otherwise the answer is null
// whatever the id.
Reply print_kitchen(const Arguments& args) {
  auto order_id = args.text("orderId");
  if (!order_id) return reply_argument_error(order_id.error());
  return reply_null();
}

}  // namespace

void register_print_commands() {
  register_command("print_recipe", print_recipe);
  register_command("print_kitchen", print_kitchen);
}

}  // namespace belmo::commands
