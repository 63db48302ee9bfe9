// Ingredient quantity maps: what a sale deducted, or what the server did not
// deduct because of a stock count ("stockSkippedByCount" of sale upload
// replies). Quantities are kept to 6 decimal places. The reading rule that
// turns a JSON object into such a map, the per-sale split of a batch reply,
// and the rounding of a whole map.
//
// Pure functions: any thread; nothing fails, logs or throws.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <string>

namespace belmo::records {

// Ingredient id -> quantity, ordered by id. No map and an empty map mean the
// same.
using QuantityMap = std::map<std::string, double>;

// Sale id -> its quantities; only sales whose map is not empty.
using QuantitiesBySale = std::map<std::string, QuantityMap>;

// round(q × 1,000,000) ÷ 1,000,000, halves away from zero.
double rounded_quantity(double quantity);

// The members of a JSON object whose value is a number greater than zero,
// each with its rounded quantity; anything but an object reads as empty.
QuantityMap quantity_map_from_json(const nlohmann::json& value);

// The "stockSkippedByCount" value of a batch reply, split by sale id; each
// sale's value is read by the rule above and kept when not empty. Absent or
// not an object: empty.
QuantitiesBySale skipped_by_count_per_sale(const std::optional<nlohmann::json>& value);

// Every quantity rounded; zero and negative quantities are kept.
QuantityMap round_quantities(const QuantityMap& quantities);

}  // namespace belmo::records
