/*
 * Decides whether an order is recent enough to print, and prints its kitchen and delivery tickets.
 * The print functions do not check the business day themselves, so a caller that wants older
 * orders left out must ask order_prints_today first. Kitchen failures are reported here, while
 * delivery failures go back to the caller as text.
 */
#include "sync/order_tickets.hpp"

#include "config/store.hpp"
#include "http/command_error.hpp"
#include "json/debug.hpp"
#include "modules/factories.hpp"
#include "modules/customers/services.hpp"
#include "modules/orders/commands.hpp"
#include "print/report.hpp"
#include "print/kitchen.hpp"
#include "records/customer.hpp"
#include "records/order_record.hpp"
#include "util/business_day.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace belmo::sync {

namespace log = util::log;

bool order_prints_today(const records::Order& order) {
  auto created = util::parse_rfc3339(order.created_at);
  if (!created) {
    log::warn("[impresión] orden #{}: createdAt ilegible ({}): {}. Se imprime igual.", order.order_number,
              json::debug_quoted(order.created_at), created.error());
    return true;
  }
  const std::string order_day = util::business_day_of(*created);
  const std::string today = util::business_day_of(util::now());
  // With the 03:00 cut, an order created at 23:50 still prints at 02:50, and is skipped from 03:00
  // on.
  if (order_day == today) return true;
  log::line(log::Stream::Out, log::Color::Yellow,
            fmt::format("[impresión] orden #{} omitida: es del día contable {} y hoy es {}", order.order_number,
                        order_day, today));
  return false;
}

void print_kitchen_delta(const records::Order& order, std::string_view label) {
  if (order.items.empty()) return;
  for (const records::Order& ticket : print::build_kitchen_tickets(order)) {
    auto printed = print::print_kitchen_ticket(config::config_snapshot(), ticket);
    if (printed) continue;
    print::report_printer_failure(fmt::format("cocina ({}, orden #{})", label, ticket.order_number),
                                  printed.error());
  }
}

std::optional<std::string> print_remote_delivery_ticket(const records::Order& order) {
  {
    // This copy lives only for the check. The print below takes a new snapshot, so settings
    // changed during the customer lookup still apply to it.
    const config::Config settings = config::config_snapshot();
    const bool wanted = settings.ticket && settings.ticket->print_delivery_default;
    if (order.destination != records::Destination::Delivery || !wanted) return std::nullopt;
  }
  records::Customer customer;
  if (!order.customer_id) {
    // An order without a customer still gets its ticket, whereas one whose customer lookup fails
    // returns the error and prints nothing.
    customer = orders::unregistered_customer();
  } else {
    auto customers = modules::build_customer_controller();
    if (!customers) return http::command_error_display_fmt(customers.error());
    auto found = customers::services::get_by_id(*customers, *order.customer_id);
    if (!found) return http::command_error_display_fmt(found.error());
    customer = std::move(*found);
  }
  auto printed = print::print_delivery_ticket(config::config_snapshot(), order, customer);
  if (!printed) return print::printer_error_display(printed.error());
  return std::nullopt;
}

}  // namespace belmo::sync
