// The bodies of the order commands of the front end:
// - "create_orders": stores a new order with its "create" row, starts its
//   push, prints its kitchen tickets ("cocina") and, for a delivery order
//   when the settings' ticket group asks for it, its delivery ticket;
// - "update_orders": reads the order, stores the edit (tracked: the drain is
//   woken whenever a row was queued), starts its push, reads it again and
//   prints to the kitchen only what the edit added ("cocina
//   (actualización)"); a delivery order gets its delivery ticket again;
// - "get_orders": the open orders of the current business day; asks one
//   pull after a listing;
// - "get_orders_by_id": one order, whatever its status or day;
// - "delete_orders": deletes the order (tracked) and starts its push.
//
// The errors are the store's, unchanged; the handler decides the form in
// which each command answers them. A print never fails a command: its
// failures go to the console, the error log and the front end's printing
// events.
//
// Blocking; each runs on the task of its invocation, prints included (the
// spooler jobs are written and confirmed before it returns). Pushes run on
// background tasks that nobody waits for.
#pragma once

#include "http/command_error.hpp"
#include "records/order_create.hpp"
#include "records/order_record.hpp"

#include <expected>
#include <string>
#include <vector>

namespace belmo::records {
struct Customer;
}

namespace belmo::orders {

std::expected<records::Order, http::CommandError> create_order_command(const records::OrderCreate& data);
std::expected<void, http::CommandError> update_order_command(const std::string& id, const records::OrderCreate& data);
std::expected<std::vector<records::Order>, http::CommandError> get_orders_command();
std::expected<records::Order, http::CommandError> get_order_command(const std::string& id);
std::expected<void, http::CommandError> delete_order_command(const std::string& id);

// The delivery ticket of an order, for its customer (the unregistered one
// when it names none) on the main printer. A customer that cannot be read
// prints nothing; every failure is reported as "order-print-failed" of the
// kind delivery. Never fails its caller.
void print_order_delivery_ticket(const records::Order& order);

// Id "0", name "Cliente no registrado", nothing else.
records::Customer unregistered_customer();

}  // namespace belmo::orders
