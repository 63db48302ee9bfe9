// Destination: where an order, an order line or a sale goes ("Mesa",
// "Llevar" or "Delivery"). One text per value serves every form: JSON text,
// JSON values and database columns. Pure functions, any thread.
#pragma once

#include "json/describe.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::records {

enum class Destination : std::uint8_t { Mesa, Llevar, Delivery };

// The JSON reading and writing of the enumeration (no catch-all: any other
// text is an unknown variant).
const json::EnumDesc& json_enum_of(const Destination*);

// "Mesa", "Llevar" or "Delivery".
std::string_view destination_text(Destination d);

// Exact match against the three texts (case, spaces and accents count).
std::optional<Destination> destination_from_text(std::string_view text);

// The reading of a `destination` column's text: any other text (the empty
// text included) fails with "Invalid value for Destination".
std::expected<Destination, std::string> destination_from_column_text(std::string_view text);

// Appends the destination as a JSON string ("Mesa" with its quotes).
void destination_to_json(Destination d, std::string& out);
nlohmann::json destination_to_json_value(Destination d);

}  // namespace belmo::records
