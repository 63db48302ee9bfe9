// Reading JSON: complete texts (reply bodies, stored columns) and parsed JSON
// values (event payloads, command arguments) into declared records, lists,
// maps, enumerations and free JSON values, with the system's exact error
// texts. Pure functions: callable from any thread at once; they never throw
// on bad input and never return a partly read value.
//
// A text of outside origin is read under a `ValueBudget` (json/bounded.hpp):
// what the records, lists, texts and free values read from it hold is
// counted as they are built, and the read fails where it would pass the
// budget (`budget.passed()` tells that failure from the others).
#pragma once

#include "json/bounded.hpp"
#include "json/describe.hpp"
#include "json/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>

namespace belmo::json {

namespace detail {
std::optional<JsonError> read_text(std::string_view text, const KindOps& ops, void* out,
                                   ValueBudget* budget = nullptr);
std::optional<JsonError> read_value(const nlohmann::json& value, const KindOps& ops, void* out);
std::optional<JsonError> read_ordered_text(std::string_view text, nlohmann::ordered_json& out,
                                           ValueBudget* budget = nullptr);
}  // namespace detail

// Reads a complete text as one T: whitespace, the value, whitespace, and
// nothing else ("trailing characters"); at most 127 arrays and objects open
// at once ("recursion limit exceeded"). Errors carry line and column. T may
// be nlohmann::ordered_json: a free value with its members as received.
template <class T>
std::expected<T, JsonError> parse_json_reply(std::string_view text, ValueBudget* budget = nullptr) {
  T out{};
  if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    if (auto error = detail::read_ordered_text(text, out, budget)) return std::unexpected(std::move(*error));
  } else {
    if (auto error = detail::read_text(text, kind_of<T>, &out, budget)) return std::unexpected(std::move(*error));
  }
  return out;
}

// The same under `budget`.
template <class T>
std::expected<T, JsonError> parse_json_reply(std::string_view text, ValueBudget& budget) {
  return parse_json_reply<T>(text, &budget);
}

// Reads a complete text as a free JSON value: object keys sorted, a key given
// twice keeps its last value; numbers held as u64, i64 or a finite f64.
std::expected<nlohmann::json, JsonError> parse_json_value(std::string_view text);
std::expected<nlohmann::json, JsonError> parse_json_value(std::string_view text, ValueBudget& budget);

// The same, keeping the members of every object in the order of the text (a
// key given twice keeps its first place and its last value): for values that
// are passed on unchanged.
std::expected<nlohmann::ordered_json, JsonError> parse_ordered_json_value(std::string_view text);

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
