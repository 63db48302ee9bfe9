// Order records: `Order` (an open ticket with its items, table, notes,
// customer and payments), `OrderDetails` (its table), the backend's reply to
// a new order (`ReponseCreateOrderServer`) and its list of orders
// (`GetAllResponse<Order>`). Plain data and pure functions: any thread.
#pragma once

#include "json/describe.hpp"
#include "json/error.hpp"
#include "records/destination.hpp"
#include "records/order_item.hpp"
#include "records/sync_reply.hpp"
#include "records/sync_write_reply.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::records {

// {} is a table-less details value, distinct from an order without details.
struct OrderDetails {
  std::optional<std::string> table_id;

  friend bool operator==(const OrderDetails&, const OrderDetails&) = default;
};

struct Order {
  std::string id;
  std::string created_at;
  std::string order_number;
  std::vector<OrderItem> items;
  Destination destination = Destination::Mesa;
  std::optional<OrderDetails> details;
  std::optional<std::string> note;
  std::optional<std::string> customer_id;
  std::optional<std::string> kitchen_note;
  std::optional<std::vector<OrderPayments>> payments;  // [] differs from none

  friend bool operator==(const Order&, const Order&) = default;
};

// Reply to POST "orders"; "result" is read and logged, "sync" goes to the
// pull that follows write replies.
struct ReponseCreateOrderServer {
  Order result;
  std::optional<SyncResponse> sync;
};

using OrderList = GetAllResponse<Order>;

const json::RecordDesc& json_record_of(const OrderDetails*);
const json::RecordDesc& json_record_of(const Order*);
const json::RecordDesc& json_record_of(const ReponseCreateOrderServer*);

// Whole reply bodies.
std::expected<ReponseCreateOrderServer, json::JsonError> reponse_create_order_server_from_json(std::string_view text);
// The orders under "result" of the reply to GET "orders".
std::expected<std::vector<Order>, json::JsonError> orders_from_get_all_json(std::string_view text);

// From JSON values: an object by key, an array by position (all positions).
std::expected<Order, json::JsonError> order_from_json_value(const nlohmann::json& value);
std::expected<OrderDetails, json::JsonError> order_details_from_json_value(const nlohmann::json& value);
// null is none, an array the list, any other kind fails expecting "a sequence".
std::expected<std::optional<std::vector<OrderPayments>>, json::JsonError> read_order_payments_from_value(
    const nlohmann::json& value);

// Compact text with every key in declared order, none as null.
std::string order_to_json(const Order& order);
std::string order_details_to_json(const OrderDetails& details);
// A JSON array of orders, [] when empty.
std::string orders_to_json(const std::vector<Order>& orders);
// A JSON object value (keys sorted when written).
nlohmann::json order_to_json_value(const Order& order);

std::string order_debug_fmt(const Order& order);
std::string order_details_debug_fmt(const OrderDetails& details);
std::string reponse_create_order_server_debug_fmt(const ReponseCreateOrderServer& reply);

}  // namespace belmo::records
