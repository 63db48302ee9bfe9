// Order item and payment records: `OrderItem` (one line of an order),
// `OrderPayments` (one payment of an order) and `FinishOrder` (the data of a
// remote ORDER EXTRA event: an order charged elsewhere). Plain data and pure
// functions: any thread.
#pragma once

#include "json/describe.hpp"
#include "json/error.hpp"
#include "records/destination.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::records {

struct OrderItem {
  std::string product_id;
  std::uint16_t quantity = 0;
  std::optional<std::string> order_id;
  Destination destination = Destination::Mesa;
  std::string product_name;
  std::uint32_t product_price = 0;
  // The product's station; all four none when it has none.
  std::optional<std::string> station_id;
  std::optional<std::string> station_name;
  std::optional<std::string> station_type;
  std::optional<std::string> printer;

  friend bool operator==(const OrderItem&, const OrderItem&) = default;
};

struct OrderPayments {
  std::string order_id;
  std::uint8_t payment_method = 0;
  std::optional<std::uint32_t> value;  // none: the order's total
  std::optional<std::string> origen;

  friend bool operator==(const OrderPayments&, const OrderPayments&) = default;
};

struct FinishOrder {
  std::uint8_t payment_method = 0;
  std::string order_id;

  friend bool operator==(const FinishOrder&, const FinishOrder&) = default;
};

const json::RecordDesc& json_record_of(const OrderItem*);
const json::RecordDesc& json_record_of(const OrderPayments*);
const json::RecordDesc& json_record_of(const FinishOrder*);

// The name of a payment-method code on the tickets: 0 "Efectivo", 1 "Nequi",
// 2 "Daviplata", 3 "Tarjeta", any other "Otro".
std::string_view payment_method_name(std::uint8_t code);

// From a JSON value: an object by key, an array by position (every position
// present); any other kind fails expecting "struct OrderItem" and so on.
std::expected<OrderItem, json::JsonError> order_item_from_json_value(const nlohmann::json& value);
std::expected<OrderPayments, json::JsonError> order_payments_from_json_value(const nlohmann::json& value);
std::expected<FinishOrder, json::JsonError> finish_order_from_json_value(const nlohmann::json& value);
// A JSON array of them; anything else fails expecting "a sequence".
std::expected<std::vector<OrderItem>, json::JsonError> order_item_list_from_json_value(const nlohmann::json& value);
std::expected<std::vector<OrderPayments>, json::JsonError> order_payments_list_from_json_value(
    const nlohmann::json& value);

// From JSON text (errors with their position).
std::expected<std::vector<OrderItem>, json::JsonError> order_item_list_from_json_text(std::string_view text);
std::expected<std::vector<OrderPayments>, json::JsonError> order_payments_list_from_json_text(std::string_view text);

// Compact text, every key in declared order, none as null; appended to `out`.
void order_item_to_json(const OrderItem& item, std::string& out);
void order_payments_to_json(const OrderPayments& payment, std::string& out);
// The object values (keys sorted).
nlohmann::json order_item_to_json_value(const OrderItem& item);
nlohmann::json order_payments_to_json_value(const OrderPayments& payment);
// The key "payments" of an order's text: null, or the array of payments.
void write_payments_field(const std::optional<std::vector<OrderPayments>>& payments, std::string& out);

std::string order_item_debug_fmt(const OrderItem& item);
std::string order_payments_debug_fmt(const OrderPayments& payment);

}  // namespace belmo::records
