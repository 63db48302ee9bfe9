/*
 * Prints an order's kitchen tickets one after another and makes failures visible without passing
 * them to the caller. A failed ticket goes through `report_printer_failure` to the console, the
 * error log and the front end. After the last ticket, `emit_order_print_failed` speaks once for
 * the whole order.
 */
#include "print/report.hpp"

#include "config/store.hpp"
#include "print/kitchen.hpp"
#include "records/order_record.hpp"
#include "shell/globals.hpp"
#include "util/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace belmo::print {
namespace {

// An ordered_json payload keeps its keys in the order the callers list them.
void emit_if_possible(std::string_view event, const nlohmann::ordered_json& payload) {
  if (auto handle = shell::try_app_handle()) (void)handle->emit(event, payload);
}

}  // namespace

std::string_view print_kind_display(PrintKind kind) { return kind == PrintKind::Kitchen ? "Kitchen" : "Delivery"; }

std::string_view print_kind_json(PrintKind kind) { return kind == PrintKind::Kitchen ? "kitchen" : "delivery"; }

void print_order_kitchen_ticket(const records::Order& order, std::string_view label) {
  std::optional<std::string> first_failure;
  for (const records::Order& ticket : build_kitchen_tickets(order)) {
    auto printed = print_kitchen_ticket(config::config_snapshot(), ticket);
    if (printed) {
      util::log::plain("✓ Comanda impresa en {}", label);
      continue;
    }
    // A failure does not stop the loop, so the remaining stations still get their tickets. If
    // tickets 2 and 3 of three fail, two "printer-job-failed" reports go out, then one
    // "order-print-failed" with the message of ticket 2.
    report_printer_failure(fmt::format("{} (orden #{})", label, ticket.order_number), printed.error());
    if (!first_failure) first_failure = printer_error_display(printed.error());
  }
  if (first_failure) emit_order_print_failed(order.id, PrintKind::Kitchen, *first_failure);
}

void report_printer_failure(std::string_view context, const PrinterError& error) {
  const std::string message = printer_error_display(error);
  util::log::line(util::log::Stream::Err, util::log::Color::None,
                  fmt::format("✗ Error al imprimir [{}]: {}", context, message));
  // The context is passed twice, in the message and for the details. A failure under "Cocina
  // (orden #12)" gives the details "Printer not found: X · datos: Cocina (orden #12)".
  log_print_failure(db::ErrorOperation::Connection, fmt::format("Fallo de impresión: {}", context),
                    db::ErrorSeverity::Error, "PrinterService", std::string(context), message);
  emit_if_possible(kPrinterJobFailedEvent, {{"context", std::string(context)}, {"message", message}});
}

void emit_order_print_failed(std::string_view order_id, PrintKind kind, std::string_view message) {
  util::log::line(util::log::Stream::Err, util::log::Color::None,
                  fmt::format("✗ Pedido {} guardado, pero falló la impresión ({}): {}", order_id,
                              print_kind_display(kind), message));
  emit_if_possible(kOrderPrintFailedEvent, {{"orderId", std::string(order_id)},
                                            {"kind", std::string(print_kind_json(kind))},
                                            {"message", std::string(message)}});
}

void log_print_failure(db::ErrorOperation operation, std::string message, db::ErrorSeverity severity,
                       std::string source, std::optional<std::string> context, std::optional<std::string> extra) {
  db::ErrorContext entry;
  entry.source = std::move(source);
  if (context) {
    entry.details = extra ? fmt::format("{} · datos: {}", *extra, *context) : fmt::format("datos: {}", *context);
  } else {
    // Without a context, `extra` is handed over as it is, so when both are absent the row has no
    // details.
    entry.details = std::move(extra);
  }
  db::log_error(db::ErrorCategory::Application, severity, operation, std::move(message), std::move(entry));
}

}  // namespace belmo::print
