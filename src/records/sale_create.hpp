// Sale creation records: `SaleCreate` (the argument "sale" of "create_sale")
// with its lines `SaleItemCreate`, `SaleCreateEvent` (one sale in the data of
// a remote sale-creation event: a `SaleCreate` spread into the same object
// with "stockSkippedByCount") and `SaleCreateOrMany` (that data: a list of
// them, tried first, or a single one). Only read. Pure functions, any thread.
#pragma once

#include "json/describe.hpp"
#include "json/error.hpp"
#include "records/destination.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::records {

struct SaleItemCreate {
  std::string product_id;
  std::uint16_t quantity = 0;
  std::uint32_t product_unit_price = 0;
  std::string product_name;

  friend bool operator==(const SaleItemCreate&, const SaleItemCreate&) = default;
};

struct SaleCreate {
  std::optional<std::string> id;
  std::vector<SaleItemCreate> items;
  Destination destination = Destination::Mesa;
  std::optional<std::string> note;
  std::optional<std::uint8_t> payment_method;
  std::optional<std::string> created_at;

  friend bool operator==(const SaleCreate&, const SaleCreate&) = default;
};

// Object form only; the sale's own keys sit beside "stockSkippedByCount".
struct SaleCreateEvent {
  std::optional<std::map<std::string, nlohmann::json>> stock_skipped_by_count;  // held as received
  SaleCreate sale;

  friend bool operator==(const SaleCreateEvent&, const SaleCreateEvent&) = default;
};

// value.index() 0: the list alternative; 1: the single sale.
struct SaleCreateOrMany : json::OneOrMany<SaleCreateEvent> {
  static constexpr std::string_view json_name = "SaleCreateOrMany";
};

const json::RecordDesc& json_record_of(const SaleItemCreate*);
const json::RecordDesc& json_record_of(const SaleCreate*);
const json::RecordDesc& json_record_of(const SaleCreateEvent*);

// The command argument: an object by key, an array of one element per field
// by position; any other kind fails expecting "struct SaleCreate".
std::expected<SaleCreate, json::JsonError> sale_create_from_json_value(const nlohmann::json& value);

// The data of a remote SALE CREATE event; failure is "data did not match any
// variant of untagged enum SaleCreateOrMany".
std::expected<SaleCreateOrMany, json::JsonError> sale_create_or_many_from_json_value(const nlohmann::json& value);

// The sales of the data in order: the list, or the single sale as a list of one.
std::vector<SaleCreateEvent> sale_create_events(SaleCreateOrMany&& data);

}  // namespace belmo::records
