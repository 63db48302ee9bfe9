// The kardex page that "get_stock_movements" replies with: stock movements
// kept on the device, each with its ingredient's name and unit, and the
// cursor of the next page. Written only; plain values, any thread.
#pragma once

#include "json/describe.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::records {

struct StockMovementEntry {
  std::string id;
  std::string ingredient_id;
  std::string ingredient_name;
  std::string unit;
  std::string type;      // as the kardex stores it, such as "IN"
  std::string quantity;  // the stored decimal text, written as a JSON string
  std::optional<std::string> note;  // null when none
  std::string origin;    // "sale", "purchase", "sale_void" or "manual"
  std::string created_at;
  // When the server refused the movement for good (it moves no stock);
  // the key is left out for every other movement.
  std::optional<std::string> refused_at;

  friend bool operator==(const StockMovementEntry&, const StockMovementEntry&) = default;
};

struct StockMovementsPage {
  std::vector<StockMovementEntry> result;  // newest first
  std::optional<std::string> next_cursor;  // null when none
  bool has_more = false;

  friend bool operator==(const StockMovementsPage&, const StockMovementsPage&) = default;
};

// Where a kardex row comes from, by its ref_type: "sale", "purchase" and
// "sale_void" are themselves; any other text, or none, is "manual".
std::string_view movement_origin(std::optional<std::string_view> ref_type);

const json::RecordDesc& json_record_of(const StockMovementEntry*);
const json::RecordDesc& json_record_of(const StockMovementsPage*);

}  // namespace belmo::records
