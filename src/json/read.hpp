// Reading JSON: complete texts (reply bodies, stored columns) and parsed JSON
// values (event payloads, command arguments) into declared records, lists,
// maps, enumerations and free JSON values, with the system's exact error
// texts. Pure functions: callable from any thread at once; they never throw
// on bad input and never return a partly read value.
#pragma once

#include "json/describe.hpp"
#include "json/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string_view>

namespace belmo::json {

namespace detail {
std::optional<JsonError> read_text(std::string_view text, const KindOps& ops, void* out);
std::optional<JsonError> read_value(const nlohmann::json& value, const KindOps& ops, void* out);
}  // namespace detail

// Reads a complete text as one T: whitespace, the value, whitespace, and
// nothing else ("trailing characters"); at most 127 arrays and objects open
// at once ("recursion limit exceeded"). Errors carry line and column.
template <class T>
std::expected<T, JsonError> parse_json_reply(std::string_view text) {
  T out{};
  if (auto error = detail::read_text(text, kind_of<T>, &out)) return std::unexpected(std::move(*error));
  return out;
}

// Reads a complete text as a free JSON value: object keys sorted, a key given
// twice keeps its last value; numbers held as u64, i64 or a finite f64.
std::expected<nlohmann::json, JsonError> parse_json_value(std::string_view text);

// Reads a record (or any declared type) from a parsed JSON value: an object in
// the object form (members in the value's key order), an array in the array
// form. The value is left as it was. Errors carry no position.
template <class T>
std::expected<T, JsonError> deserialize_from_value(const nlohmann::json& value) {
  T out{};
  if (auto error = detail::read_value(value, kind_of<T>, &out)) return std::unexpected(std::move(*error));
  return out;
}

}  // namespace belmo::json
