// Sale records: `Sale` (one recorded sale with its lines) and `SaleItem` (one
// line). Written as command replies, outbox payloads and upload bodies; read
// from the data of remote sale updates. Plain data and pure functions: any
// thread.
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

struct SaleItem {
  std::string id;
  std::string product_id;
  std::string product_name;
  std::uint32_t product_unit_price = 0;
  std::uint32_t total_price = 0;
  std::uint16_t quantity = 0;
  std::string sale_id;
  std::uint8_t status = 0;

  friend bool operator==(const SaleItem&, const SaleItem&) = default;
};

// A line's total, price × quantity, held in 32 bits: a product beyond that is
// held at the largest total rather than wrapped to a small amount.
std::uint32_t line_total(std::uint64_t unit_price, std::uint64_t quantity);

// Status: 1 active, 0 voided locally, 2 voided by the backend.
struct Sale {
  std::string id;
  std::string created_at;
  std::uint8_t status = 0;
  std::uint8_t payment_method = 0;
  std::optional<std::string> order_number;
  std::optional<std::string> note;
  Destination destination = Destination::Mesa;
  std::vector<SaleItem> items;
  std::optional<std::string> electronic_invoice_id;
  std::optional<std::string> credit_note_status;  // left out when none
  std::optional<std::string> credit_note_error;   // left out when none

  friend bool operator==(const Sale&, const Sale&) = default;
};

const json::RecordDesc& json_record_of(const SaleItem*);
const json::RecordDesc& json_record_of(const Sale*);

// True for 0 and 2.
bool is_voided(std::uint8_t status);

// An object by key, an array by position (9 to 11 elements); any other kind
// fails expecting "struct Sale".
std::expected<Sale, json::JsonError> sale_from_json_value(const nlohmann::json& value);
std::expected<SaleItem, json::JsonError> sale_item_from_json_value(const nlohmann::json& value);

// Compact JSON text in declared key order, appended to `out`.
void sale_to_json(const Sale& sale, std::string& out);
void sale_item_to_json(const SaleItem& item, std::string& out);
std::string sale_to_json_string(const Sale& sale);
// A JSON array of sales in list order, [] when empty.
std::string sales_to_json(const std::vector<Sale>& sales);

// The order identifier carried by the identifier of an order's sale: the
// rest after "order-", when there is at least one byte of it.
std::optional<std::string> order_id_from_sale_id(std::string_view sale_id);

// The sale as the outbox queues it and the upload sends it: the sale's keys
// in declared order; when the identifier names an order (see
// `order_id_from_sale_id`), the sale with "orderId" added and the keys of
// every object in ascending order.
std::string sale_upload_json(const Sale& sale);

}  // namespace belmo::records
