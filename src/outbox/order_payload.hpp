// The form in which an order change is queued: the snapshot of an order that
// serves as the base of its updates ("items", "destination", "orderNumber",
// "note", "kitchenNote", "customerId", "payments"; keys sorted when
// written). Pure functions, any thread.
#pragma once

#include "records/order_item.hpp"
#include "records/order_record.hpp"

#include <nlohmann/json_fwd.hpp>

#include <vector>

namespace belmo::outbox {

// Each item as {"destination", "productId", "quantity"}, in item order.
nlohmann::json order_items_payload(const std::vector<records::OrderItem>& items);

nlohmann::json order_update_payload(const records::Order& order);

}  // namespace belmo::outbox
