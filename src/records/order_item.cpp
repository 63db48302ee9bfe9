/*
 * Describes order items, order payments and the finish request to the json layer, and wraps its
 * readers and writers in functions with fixed types. Input arrives either as a parsed value,
 * through deserialize_from_value, or as raw text, through parse_json_reply, and both give a
 * std::expected. Output goes out as text appended to a caller's string, as a JSON value, or as
 * debug text. Keeping the template calls here means callers need only these plain functions.
 */
#include "records/order_item.hpp"

#include "json/debug.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

#include <nlohmann/json.hpp>

namespace belmo::records {

using namespace belmo::json;

// The order id, the three station fields and the printer are marked Optional; product, quantity,
// destination, name and price are not. The strings on the left are the JSON keys, so changing one
// changes the format that is read and written.
const RecordDesc& json_record_of(const OrderItem*) {
  static const RecordDesc desc{"OrderItem",
                               {
                                   field<&OrderItem::product_id>("productId", "product_id"),
                                   field<&OrderItem::quantity>("quantity", "quantity"),
                                   field<&OrderItem::order_id>("orderId", "order_id", Optional),
                                   field<&OrderItem::destination>("destination", "destination"),
                                   field<&OrderItem::product_name>("productName", "product_name"),
                                   field<&OrderItem::product_price>("productPrice", "product_price"),
                                   field<&OrderItem::station_id>("stationId", "station_id", Optional),
                                   field<&OrderItem::station_name>("stationName", "station_name", Optional),
                                   field<&OrderItem::station_type>("stationType", "station_type", Optional),
                                   field<&OrderItem::printer>("printer", "printer", Optional),
                               }};
  return desc;
}

// Unlike OrderPaymentsCreate, this record has an order_id, and it is not Optional: a payment here
// belongs to a known order, while one in a creation request takes its order from the record around
// it.
const RecordDesc& json_record_of(const OrderPayments*) {
  static const RecordDesc desc{"OrderPayments",
                               {
                                   field<&OrderPayments::order_id>("orderId", "order_id"),
                                   field<&OrderPayments::payment_method>("paymentMethod", "payment_method"),
                                   field<&OrderPayments::value>("value", "value", Optional),
                                   field<&OrderPayments::origen>("origen", "origen", Optional),
                               }};
  return desc;
}

const RecordDesc& json_record_of(const FinishOrder*) {
  static const RecordDesc desc{"FinishOrder",
                               {
                                   field<&FinishOrder::payment_method>("paymentMethod", "payment_method"),
                                   field<&FinishOrder::order_id>("orderId", "order_id"),
                               }};
  return desc;
}

// Total over the whole byte: codes 0 to 3 have names and 4 to 255 all give "Otro", so an unknown
// code never fails but cannot be told from another by its name. The views point at literals and
// stay valid.
std::string_view payment_method_name(std::uint8_t code) {
  switch (code) {
    case 0: return "Efectivo";
    case 1: return "Nequi";
    case 2: return "Daviplata";
    case 3: return "Tarjeta";
    default: return "Otro";
  }
}

std::expected<OrderItem, JsonError> order_item_from_json_value(const nlohmann::json& value) {
  return deserialize_from_value<OrderItem>(value);
}
std::expected<OrderPayments, JsonError> order_payments_from_json_value(const nlohmann::json& value) {
  return deserialize_from_value<OrderPayments>(value);
}
std::expected<FinishOrder, JsonError> finish_order_from_json_value(const nlohmann::json& value) {
  return deserialize_from_value<FinishOrder>(value);
}
// Reads the whole list in one call and returns one result for it, so the caller gets either a
// vector or an error, not a partial list beside an error.
std::expected<std::vector<OrderItem>, JsonError> order_item_list_from_json_value(const nlohmann::json& value) {
  return deserialize_from_value<std::vector<OrderItem>>(value);
}
std::expected<std::vector<OrderPayments>, JsonError> order_payments_list_from_json_value(const nlohmann::json& value) {
  return deserialize_from_value<std::vector<OrderPayments>>(value);
}
// Takes unparsed text, so the caller need not run the JSON parser first; malformed text and a
// wrong shape share the one error type.
std::expected<std::vector<OrderItem>, JsonError> order_item_list_from_json_text(std::string_view text) {
  return parse_json_reply<std::vector<OrderItem>>(text);
}
std::expected<std::vector<OrderPayments>, JsonError> order_payments_list_from_json_text(std::string_view text) {
  return parse_json_reply<std::vector<OrderPayments>>(text);
}

// Appends to out and leaves what is already there, so several pieces can be built up in one
// string. The caller clears it first if it wants the item alone.
void order_item_to_json(const OrderItem& item, std::string& out) { out += to_json_text(item); }
void order_payments_to_json(const OrderPayments& payment, std::string& out) { out += to_json_text(payment); }
nlohmann::json order_item_to_json_value(const OrderItem& item) { return to_json_value(item); }
nlohmann::json order_payments_to_json_value(const OrderPayments& payment) { return to_json_value(payment); }

// Appends a bare member, with no braces or comma; the caller has to place it inside an object and
// add the separators. The optional itself goes to to_json_text, so the key is written even when
// there are no payments.
void write_payments_field(const std::optional<std::vector<OrderPayments>>& payments, std::string& out) {
  out += "\"payments\":";
  out += to_json_text(payments);
}

std::string order_item_debug_fmt(const OrderItem& item) { return debug_text(item); }
std::string order_payments_debug_fmt(const OrderPayments& payment) { return debug_text(payment); }

}  // namespace belmo::records
