// Pieces shared by the json layer's own .cpp files (reader, writer, debug
// text). Not for use outside src/json.
#pragma once

#include "json/describe.hpp"
#include "json/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::json::detail {

// Shortest round-trip forms of a float.
// Writer form: "5.0", "0.1", "1e30", "1.5e-7" (no '+', exponent only far from 1).
std::string float_json_text(double v);
// Error form: positional digits, always with a decimal point: "5.0", "1e30"
// shown as "1000000000000000000000000000000.0".
std::string float_message_text(double v);
// Debug form: positional for 1e-4 <= |v| < 1e16 (and zero), else "1e16", "1.5e-7".
std::string float_debug_text(double v);

// Found parts of the invalid-type and invalid-value messages.
std::string found_float(double v);           // floating point `5.0`
std::string found_string(std::string_view);  // string "x"

bool valid_utf8(std::string_view text);

// The buffered form of a value: kept in text order, repeated keys included,
// so that untagged choices can try several readings on the same input.
struct Buffer {
  enum class Type : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string text;
  std::vector<std::string> keys;  // Object: keys[k] goes with items[k]
  std::vector<Buffer> items;      // Array elements, or Object member values
};

// Reads a buffered value, as the JSON value reader does (no positions).
std::optional<JsonError> read_buffer(const Buffer& buffer, const KindOps& ops, void* out);
void buffer_to_value(const Buffer& buffer, nlohmann::json& out);

// Reads the spread entry `f` of `record` (a record read from text) from
// `rest`, an object holding the members the record does not declare in text
// order; the members the entry declares are then taken out of `rest`.
std::optional<JsonError> read_spread(Buffer& rest, const FieldDesc& f, void* record);

}  // namespace belmo::json::detail
