/*
 * Gives the json layer the key tables for the order command arguments and offers typed entry
 * points that read them from parsed JSON. The order_create, order_finish and get_history_props
 * functions name a record type and pass the value to deserialize_from_value, which works from the
 * tables. Reading an OrderCreate also involves the item and payment tables, since its lists hold
 * those records. Results come back as std::expected, so a failure reaches the caller as a
 * JsonError value.
 */
#include "records/order_create.hpp"

#include "json/debug.hpp"
#include "json/read.hpp"

#include <nlohmann/json.hpp>

namespace belmo::records {

using namespace belmo::json;

// The quantity member is an unsigned 16-bit number, so 65535 is the largest an item can hold. The
// item has its own destination, separate from that of the order.
const RecordDesc& json_record_of(const OrderItemCreate*) {
  static const RecordDesc desc{"OrderItemCreate",
                               {
                                   field<&OrderItemCreate::product_id>("productId", "product_id"),
                                   field<&OrderItemCreate::quantity>("quantity", "quantity"),
                                   field<&OrderItemCreate::destination>("destination", "destination"),
                               }};
  return desc;
}

const RecordDesc& json_record_of(const OrderPaymentsCreate*) {
  static const RecordDesc desc{"OrderPaymentsCreate",
                               {
                                   field<&OrderPaymentsCreate::payment_method>("paymentMethod", "payment_method"),
                                   field<&OrderPaymentsCreate::value>("value", "value", Optional),
                                   field<&OrderPaymentsCreate::origen>("origen", "origen", Optional),
                               }};
  return desc;
}

// Only items and destination lack the Optional mark. The table sets no minimum for items, so code
// that needs at least one has to check for it.
const RecordDesc& json_record_of(const OrderCreate*) {
  static const RecordDesc desc{"OrderCreate",
                               {
                                   field<&OrderCreate::id>("id", "id", Optional),
                                   field<&OrderCreate::items>("items", "items"),
                                   field<&OrderCreate::destination>("destination", "destination"),
                                   field<&OrderCreate::note>("note", "note", Optional),
                                   field<&OrderCreate::customer_id>("customerId", "customer_id", Optional),
                                   field<&OrderCreate::kitchen_note>("kitchenNote", "kitchen_note", Optional),
                                   field<&OrderCreate::payments>("payments", "payments", Optional),
                                   field<&OrderCreate::created_at>("createdAt", "created_at", Optional),
                                   field<&OrderCreate::details>("details", "details", Optional),
                               }};
  return desc;
}

// Holds the payment code alone: the order being finished is not named in this record, so the
// caller has to get its identifier from elsewhere.
const RecordDesc& json_record_of(const OrderFinish*) {
  static const RecordDesc desc{"OrderFinish",
                               {field<&OrderFinish::payment_method>("paymentMethod", "payment_method")}};
  return desc;
}

const RecordDesc& json_record_of(const GetHistoryProps*) {
  static const RecordDesc desc{"GetHistoryProps", {field<&GetHistoryProps::date>("date", "date")}};
  return desc;
}

// Hands the JsonError on unchanged, with no command name or other context added.
std::expected<OrderCreate, JsonError> order_create_from_json_value(const nlohmann::json& value) {
  return deserialize_from_value<OrderCreate>(value);
}
std::expected<OrderFinish, JsonError> order_finish_from_json_value(const nlohmann::json& value) {
  return deserialize_from_value<OrderFinish>(value);
}
std::expected<GetHistoryProps, JsonError> get_history_props_from_json_value(const nlohmann::json& value) {
  return deserialize_from_value<GetHistoryProps>(value);
}

// Text for diagnostics, made by debug_text and not by the JSON writer, so it should not be parsed
// back as JSON.
std::string order_create_debug_fmt(const OrderCreate& order) { return debug_text(order); }

}  // namespace belmo::records
