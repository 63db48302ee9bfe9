// Print failure reporting, and the kitchen tickets of a saved order. A print
// is a side effect of saving an order or applying a remote change: a failure
// never undoes that work, it is made visible afterwards on the console, in
// the error log and to the front end ("printer-job-failed" per failed
// ticket, "order-print-failed" once per order).
//
// Any thread: these run on the task of their caller, which a kitchen print
// blocks until each ticket's confirmation ends. Events are only sent once
// the application handle is set; a failed emission is ignored.
#pragma once

#include "db/error_log.hpp"
#include "print/printer.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace belmo::records {
struct Order;
}

namespace belmo::print {

enum class PrintKind { Kitchen, Delivery };

// "Kitchen" / "Delivery"; and the JSON text "kitchen" / "delivery".
std::string_view print_kind_display(PrintKind kind);
std::string_view print_kind_json(PrintKind kind);

inline constexpr std::string_view kPrinterJobFailedEvent = "printer-job-failed";
inline constexpr std::string_view kOrderPrintFailedEvent = "order-print-failed";

// Prints every kitchen ticket of the order (one per station, each with a
// fresh settings snapshot) and reports each failed ticket under the context
// "{label} (orden #{number})"; then one "order-print-failed" of the kind
// Kitchen with the first failure's message. Never fails.
void print_order_kitchen_ticket(const records::Order& order, std::string_view label);

// One failed print: a console line, an error-log row (category
// "application", source "PrinterService") and "printer-job-failed"
// {"context", "message"}.
void report_printer_failure(std::string_view context, const PrinterError& error);

// An order saved whose print failed: a console line and "order-print-failed"
// {"orderId", "kind", "message"}.
void emit_order_print_failed(std::string_view order_id, PrintKind kind, std::string_view message);

// The error-log row of a print failure. The details are
// "{extra} · datos: {context}" ("datos: {context}" without extra), or extra
// alone without a context.
void log_print_failure(db::ErrorOperation operation, std::string message, db::ErrorSeverity severity,
                       std::string source, std::optional<std::string> context, std::optional<std::string> extra);

}  // namespace belmo::print
