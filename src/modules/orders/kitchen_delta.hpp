// What the kitchen has not seen yet of an edited order: the lines added or
// raised between two reads of it. Pure function, any thread.
#pragma once

#include "records/order_record.hpp"

namespace belmo::orders {

// Id, creation time and number from `before`; note, kitchen note, customer,
// payments, table and destination from `after`. Lines: each line of `after`
// whose product `before` lacks goes in whole; a line whose quantity grew
// goes in with the increase, without orderId; nothing else. Only productId
// is compared (the first line of `before` with it).
records::Order order_kitchen_delta(const records::Order& before, const records::Order& after);

}  // namespace belmo::orders
