/*
 * Ties the order records to their JSON and debug text. One descriptor per record lists its fields,
 * and the functions below pass a value or a type to the shared json templates, which do the
 * reading, writing and formatting from such descriptors. Parsing yields either the record or a
 * `JsonError`; nothing is cached apart from the descriptors, which are built on first use and not
 * changed afterwards.
 */
#include "records/order_record.hpp"

#include "json/debug.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

namespace belmo::records {

using namespace belmo::json;

// The argument is unnamed and never read: its type alone picks the overload, so a null pointer
// serves. The returned reference stays valid because the descriptor is a function-local static,
// and C++ has concurrent first callers wait until it is built.
const RecordDesc& json_record_of(const OrderDetails*) {
  static const RecordDesc desc{"OrderDetails", {field<&OrderDetails::table_id>("tableId", "table_id", Optional)}};
  return desc;
}

// The sequence of the fields is part of the format: it sets the key order of the written text and
// the positions when an order is read from an array, so moving an entry changes both. The first
// string is the JSON key, the second the member's own name. The entries marked `Optional` are the
// `std::optional` members.
const RecordDesc& json_record_of(const Order*) {
  static const RecordDesc desc{"Order",
                               {
                                   field<&Order::id>("id", "id"),
                                   field<&Order::created_at>("createdAt", "created_at"),
                                   field<&Order::order_number>("orderNumber", "order_number"),
                                   field<&Order::items>("items", "items"),
                                   field<&Order::destination>("destination", "destination"),
                                   field<&Order::details>("details", "details", Optional),
                                   field<&Order::note>("note", "note", Optional),
                                   field<&Order::customer_id>("customerId", "customer_id", Optional),
                                   field<&Order::kitchen_note>("kitchenNote", "kitchen_note", Optional),
                                   field<&Order::payments>("payments", "payments", Optional),
                               }};
  return desc;
}

const RecordDesc& json_record_of(const ReponseCreateOrderServer*) {
  static const RecordDesc desc{"ReponseCreateOrderServer",
                               {
                                   field<&ReponseCreateOrderServer::result>("result", "result"),
                                   field<&ReponseCreateOrderServer::sync>("sync", "sync", Optional),
                               }};
  return desc;
}

std::expected<ReponseCreateOrderServer, JsonError> reponse_create_order_server_from_json(std::string_view text) {
  return parse_json_reply<ReponseCreateOrderServer>(text);
}

// `TRY` leaves with the parse error; past it the reply is complete. The explicit move matters
// because `reply.result` is a member, which a plain return would copy, orders and all.
std::expected<std::vector<Order>, JsonError> orders_from_get_all_json(std::string_view text) {
  auto reply = TRY(parse_json_reply<OrderList>(text));
  return std::move(reply.result);
}

std::expected<Order, JsonError> order_from_json_value(const nlohmann::json& value) {
  return deserialize_from_value<Order>(value);
}

std::expected<OrderDetails, JsonError> order_details_from_json_value(const nlohmann::json& value) {
  return deserialize_from_value<OrderDetails>(value);
}

// Callers have two layers to test: the outer one tells whether the value could be read, the inner
// one whether there are payments at all. JSON null succeeds with an empty inner optional, while []
// succeeds with a list of no payments.
std::expected<std::optional<std::vector<OrderPayments>>, JsonError> read_order_payments_from_value(
    const nlohmann::json& value) {
  return deserialize_from_value<std::optional<std::vector<OrderPayments>>>(value);
}

std::string order_to_json(const Order& order) { return to_json_text(order); }
std::string order_details_to_json(const OrderDetails& details) { return to_json_text(details); }
std::string orders_to_json(const std::vector<Order>& orders) { return to_json_text(orders); }
nlohmann::json order_to_json_value(const Order& order) { return to_json_value(order); }

std::string order_debug_fmt(const Order& order) { return debug_text(order); }
std::string order_details_debug_fmt(const OrderDetails& details) { return debug_text(details); }
std::string reponse_create_order_server_debug_fmt(const ReponseCreateOrderServer& reply) { return debug_text(reply); }

}  // namespace belmo::records
