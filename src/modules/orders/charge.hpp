// Charging an order ("update_orders_finish"): the order becomes the sale
// "order-" + its id at this till and is closed, so that a repeated charge
// after a partial failure never makes a second sale, and a sale another till
// made for the order, once known here, stops the charge.
//
// Blocking; runs on the command's task. The sale and the finish are each
// stored with their outbox row and pushed by background tasks.
#pragma once

#include "records/order_create.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace belmo::orders {

// The id of the sale made from the order: "order-" followed by the id as given.
std::string order_sale_id(std::string_view order_id);

// {"paymentMethod":3,"saleId":"order-A1"}: compact, keys in this order.
std::string order_finish_payload(std::uint8_t payment_method, std::string_view sale_id);

// Null on success, else the plain error text the front end shows.
std::expected<void, std::string> charge_order(const std::string& id, const records::OrderFinish& finish);

}  // namespace belmo::orders
