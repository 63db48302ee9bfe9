// The order tickets: the kitchen ticket (order number, time, one large line
// per item, the kitchen note; the buzzer sounds once per item) on the kitchen
// printer, and the delivery ticket (business header, customer, total, notes,
// payments with the change to carry, products) on the main printer; and the
// split of an order into one kitchen ticket per station.
//
// The builders are pure; the prints open their printer and block their thread
// until the spooler job's confirmation ends. Any thread; each call works on
// its own copies.
#pragma once

#include "print/printer.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::config {
struct Config;
}
namespace belmo::records {
struct Customer;
struct Order;
}  // namespace belmo::records

namespace belmo::print {

// One copy of the order per station of its items (same id, number and
// notes), each holding only that station's items, in the order the stations
// first appear among the items. An item whose station id is absent or empty
// is on no ticket.
std::vector<records::Order> build_kitchen_tickets(const records::Order& order);

// The contents as printed; `time` is "%H:%M", `date` "%d/%m/%Y %H:%M".
std::string kitchen_ticket_content(const records::Order& ticket, std::int32_t width, std::string_view time);
std::string delivery_ticket_content(const config::Config& settings, const records::Order& order,
                                    const records::Customer& customer, std::int32_t width, std::string_view date);

// The buzzer count of a kitchen ticket: its number of items, held at 255.
std::uint8_t kitchen_buzzer_count(const records::Order& ticket);

// Print on `kitchen_printer_name` / `printer_name`. The printer's error
// unchanged, JobFailed when the spooler reported a fault; a confirmation
// that never came counts as printed.
std::expected<void, PrinterError> print_kitchen_ticket(const config::Config& settings, const records::Order& ticket);
std::expected<void, PrinterError> print_delivery_ticket(const config::Config& settings, const records::Order& order,
                                                        const records::Customer& customer);

}  // namespace belmo::print
