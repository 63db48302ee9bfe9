/*
 * Runs the order commands: each builds a controller, calls the order services and returns their
 * errors, with printing and pushing following once the store has answered. Edits and deletions
 * share one pattern: the service call runs under change tracking, the drain is woken if a row was
 * queued, then the error is returned or a push is launched with that row's id. Printing comes last
 * and reports its own failures, so an order already stored is still answered as a success.
 */
#include "modules/orders/commands.hpp"

#include "config/store.hpp"
#include "modules/entity_push/launch.hpp"
#include "modules/factories.hpp"
#include "modules/customers/services.hpp"
#include "modules/orders/kitchen_delta.hpp"
#include "modules/orders/services.hpp"
#include "modules/orders/try_sync.hpp"
#include "outbox/neighbours.hpp"
#include "outbox/queue.hpp"
#include "print/kitchen.hpp"
#include "print/report.hpp"
#include "records/customer.hpp"
#include "runtime/drain_signal.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <fmt/format.h>

#include <utility>

namespace belmo::orders {

namespace {

using http::CommandError;

constexpr std::string_view kNewOrderLabel = "cocina";
constexpr std::string_view kEditLabel = "cocina (actualización)";

// The settings' ticket group, absent counting as false.
bool prints_delivery_by_default() {
  const config::Config settings = config::config_snapshot();
  return settings.ticket && settings.ticket->print_delivery_default;
}

// An order without a customer needs no database read and gets the placeholder; one whose customer
// cannot be read is an error, not the placeholder.
std::expected<records::Customer, CommandError> delivery_customer(const records::Order& order) {
  if (!order.customer_id) return unregistered_customer();
  auto customers = TRY(modules::build_customer_controller());
  // The local variable does not hide the namespace: a name before :: is looked up among namespaces
  // and types only.
  return customers::services::get_by_id(customers, *order.customer_id);
}

}  // namespace

records::Customer unregistered_customer() {
  return records::Customer{.id = "0", .name = "Cliente no registrado"};
}

void print_order_delivery_ticket(const records::Order& order) {
  auto customer = delivery_customer(order);
  if (!customer) {
    const std::string text = http::command_error_display_fmt(customer.error());
    util::log::line(util::log::Stream::Err, util::log::Color::None,
                    fmt::format("✗ Error al obtener datos del cliente para imprimir: {}", text));
    print::emit_order_print_failed(order.id, print::PrintKind::Delivery,
                                   fmt::format("No se pudieron leer los datos del cliente: {}", text));
    return;
  }
  auto printed = print::print_delivery_ticket(config::config_snapshot(), order, *customer);
  if (printed) {
    util::log::plain("✓ Ticket de delivery impreso exitosamente");
    return;
  }
  print::report_printer_failure(fmt::format("domicilio (orden #{})", order.order_number), printed.error());
  print::emit_order_print_failed(order.id, print::PrintKind::Delivery, print::printer_error_display(printed.error()));
}

std::expected<records::Order, CommandError> create_order_command(const records::OrderCreate& data) {
  auto controller = TRY(modules::build_order_controller());
  // The insert queues its row and wakes the drain itself.
  auto stored = TRY(services::create(controller, data));
  // From here on the order is stored, so nothing below can turn the answer into an error.
  entity_push::launch_create(&try_sync::create, stored);
  print::print_order_kitchen_ticket(stored, kNewOrderLabel);
  if (stored.destination == records::Destination::Delivery && prints_delivery_by_default()) {
    print_order_delivery_ticket(stored);
  }
  return stored;
}

std::expected<void, CommandError> update_order_command(const std::string& id, const records::OrderCreate& data) {
  auto controller = TRY(modules::build_order_controller());
  // Has to be read before the update, which replaces the lines; without it the added quantities
  // could not be worked out.
  auto before = TRY(services::get_by_id(controller, id));

  auto [stored, row_id] = outbox::track_command_changes([&] { return services::update(controller, id, data); });
  if (row_id) runtime::signal_drain();
  // Checked after the drain is woken, so a row queued by a failed call is still announced.
  if (!stored) return std::unexpected(stored.error());
  entity_push::launch(&try_sync::update, row_id, *stored);

  // The kitchen sees what this edit added between the two reads of it.
  auto after = services::get_by_id(controller, id);
  if (!after) {
    print::emit_order_print_failed(id, print::PrintKind::Kitchen,
                                   fmt::format("No se pudo releer el pedido para imprimir: {}",
                                               http::command_error_display_fmt(after.error())));
    // The edit is stored by now, so a failed second read costs the tickets but not the command.
    return {};
  }
  const records::Order added = order_kitchen_delta(before, *after);
  // An edit that raises a line from 2 to 5 prints 3; one that only removes or lowers lines prints
  // no kitchen ticket.
  if (!added.items.empty()) print::print_order_kitchen_ticket(added, kEditLabel);
  // Unlike on creation, the settings' default is not asked.
  if (after->destination == records::Destination::Delivery) print_order_delivery_ticket(*after);
  return {};
}

std::expected<std::vector<records::Order>, CommandError> get_orders_command() {
  auto controller = TRY(modules::build_order_controller());
  auto listed = TRY(services::get_all(controller));
  // The list is already read, so what the pull brings shows only in a later listing.
  outbox::start_pull_job();
  return listed;
}

std::expected<records::Order, CommandError> get_order_command(const std::string& id) {
  auto controller = TRY(modules::build_order_controller());
  return services::get_by_id(controller, id);
}

std::expected<void, CommandError> delete_order_command(const std::string& id) {
  auto controller = TRY(modules::build_order_controller());
  auto [done, row_id] = outbox::track_command_changes([&] { return services::delete_(controller, id); });
  if (row_id) runtime::signal_drain();
  if (!done) return std::unexpected(done.error());
  entity_push::launch(&try_sync::delete_, row_id, id);
  return {};
}

}  // namespace belmo::orders
