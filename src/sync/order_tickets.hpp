// The tickets of orders that reach this till from the backend: whether an
// order belongs to today's business day (older ones are not printed), the
// kitchen tickets of an order, one per station, with each failure reported,
// and the delivery ticket of a remote Delivery order. The split into
// stations is print::build_kitchen_tickets.
//
// Blocking (a print waits for the spooler's confirmation); runs in the task
// of its caller. The callers read `prints_suppressed()` before printing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace belmo::records {
struct Order;
}

namespace belmo::sync {

// Whether the order's createdAt falls on today's business day (03:00 local
// cut). An unreadable createdAt is logged and counts as today; another day
// is logged as skipped.
bool order_prints_today(const records::Order& order);

// Prints the order's kitchen tickets, one per station, each with a fresh
// settings snapshot; a failed ticket is reported under the context
// "cocina ({label}, orden #{number})" and the next one is printed all the
// same. An order without items prints nothing.
void print_kitchen_delta(const records::Order& order, std::string_view label);

// The delivery ticket of a Delivery order when the settings ask for it
// (printDeliveryDefault). Answers the text of what went wrong (customer
// lookup or printer), or nothing when it printed or was not needed.
std::optional<std::string> print_remote_delivery_ticket(const records::Order& order);

}  // namespace belmo::sync
