/*
 * Builds the JSON of an order field by field. order_update_payload fills the outer object and
 * leaves the item list to order_items_payload. Each outer key is written even when the order lacks
 * the value, with null in its place.
 */
#include "outbox/order_payload.hpp"

#include "records/destination.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace belmo::outbox {

namespace {

// Keeps a missing text (null) apart from an empty one, which stays "".
nlohmann::json text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

}  // namespace

nlohmann::json order_items_payload(const std::vector<records::OrderItem>& items) {
  nlohmann::json out = nlohmann::json::array();
  for (const records::OrderItem& item : items) {
    out.push_back({{"productId", item.product_id},
                   {"quantity", item.quantity},
                   {"destination", records::destination_to_json_value(item.destination)}});
  }
  return out;
}

nlohmann::json order_update_payload(const records::Order& order) {
  nlohmann::json out = nlohmann::json::object();
  out["items"] = order_items_payload(order.items);
  out["destination"] = records::destination_to_json_value(order.destination);
  out["orderNumber"] = order.order_number;
  out["note"] = text_or_null(order.note);
  out["kitchenNote"] = text_or_null(order.kitchen_note);
  out["customerId"] = text_or_null(order.customer_id);
  // An order without a payment list gives null, while one with an empty list gives [], so the two
  // stay distinguishable in the queued row.
  if (order.payments) {
    nlohmann::json payments = nlohmann::json::array();
    for (const records::OrderPayments& payment : *order.payments) {
      payments.push_back(records::order_payments_to_json_value(payment));
    }
    out["payments"] = std::move(payments);
  } else {
    out["payments"] = nullptr;
  }
  return out;
}

}  // namespace belmo::outbox
