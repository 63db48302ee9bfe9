// Order creation records: the arguments of the order commands and of the
// history command: `OrderCreate` ("data" of "create_orders" and
// "update_orders") with `OrderItemCreate` and `OrderPaymentsCreate`,
// `OrderFinish` ("data" of "update_orders_finish") and `GetHistoryProps`
// ("data" of "get_history"). Only read. Pure functions, any thread.
#pragma once

#include "json/describe.hpp"
#include "json/error.hpp"
#include "records/destination.hpp"
#include "records/order_record.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace belmo::records {

struct OrderItemCreate {
  std::string product_id;
  std::uint16_t quantity = 0;
  Destination destination = Destination::Mesa;

  friend bool operator==(const OrderItemCreate&, const OrderItemCreate&) = default;
};

struct OrderPaymentsCreate {
  std::uint8_t payment_method = 0;
  std::optional<std::uint32_t> value;
  std::optional<std::string> origen;

  friend bool operator==(const OrderPaymentsCreate&, const OrderPaymentsCreate&) = default;
};

struct OrderCreate {
  std::optional<std::string> id;
  std::vector<OrderItemCreate> items;
  Destination destination = Destination::Mesa;
  std::optional<std::string> note;
  std::optional<std::string> customer_id;
  std::optional<std::string> kitchen_note;
  std::optional<std::vector<OrderPaymentsCreate>> payments;  // [] differs from none
  std::optional<std::string> created_at;
  std::optional<OrderDetails> details;

  friend bool operator==(const OrderCreate&, const OrderCreate&) = default;
};

struct OrderFinish {
  std::uint8_t payment_method = 0;

  friend bool operator==(const OrderFinish&, const OrderFinish&) = default;
};

struct GetHistoryProps {
  std::string date;  // matched as the beginning of each row's creation time

  friend bool operator==(const GetHistoryProps&, const GetHistoryProps&) = default;
};

const json::RecordDesc& json_record_of(const OrderItemCreate*);
const json::RecordDesc& json_record_of(const OrderPaymentsCreate*);
const json::RecordDesc& json_record_of(const OrderCreate*);
const json::RecordDesc& json_record_of(const OrderFinish*);
const json::RecordDesc& json_record_of(const GetHistoryProps*);

// An argument value: an object by key, an array with exactly one element per
// field by position; any other kind fails expecting "struct OrderCreate" and
// so on. The command layer wraps the error in its invalid-arguments message.
std::expected<OrderCreate, json::JsonError> order_create_from_json_value(const nlohmann::json& value);
std::expected<OrderFinish, json::JsonError> order_finish_from_json_value(const nlohmann::json& value);
std::expected<GetHistoryProps, json::JsonError> get_history_props_from_json_value(const nlohmann::json& value);

std::string order_create_debug_fmt(const OrderCreate& order);

}  // namespace belmo::records
