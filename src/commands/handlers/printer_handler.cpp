/*
 * Lists the printers and opens the cash drawer, turning printer failures into the same JSON error
 * form for the front end.
 */
#include "commands/handlers/printer_handler.hpp"

#include "commands/dispatcher.hpp"
#include "config/store.hpp"
#include "print/printer.hpp"
#include "print/printers.hpp"

#include <nlohmann/json.hpp>

namespace belmo::commands {

namespace {

Reply reply_printer_error(const print::PrinterError& error) {
  return std::unexpected(nlohmann::ordered_json(print::printer_error_to_json(error)));
}

Reply open_cash_drawer() {
  // Copied out of the snapshot, which is a temporary and is gone after this statement.
  const std::string name = config::config_snapshot().printer_name;
  auto handle = print::open_printer(name);
  if (!handle) return reply_printer_error(handle.error());
  // The handle is moved into the call, so it must not be used here afterwards, even when opening
  // the drawer fails.
  if (auto opened = print::open_drawer_on_printer(std::move(*handle)); !opened) return reply_printer_error(opened.error());
  return reply_value(true);
}

}  // namespace

void register_printer_commands() {
  register_command("get_printers", [](const Arguments&) -> Reply { return reply_value(print::printer_names()); });
  register_command("open_cash_drawer", [](const Arguments&) -> Reply { return open_cash_drawer(); });
}

}  // namespace belmo::commands
