// Writing JSON: records as compact text in their declared key order with each
// field's writing rule, free JSON values as compact text with sorted keys,
// and records converted to JSON values (sorted, or ordered as declared).
// Pure functions, any thread.
#pragma once

#include "json/describe.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace belmo::json {

namespace detail {
void write_text(const KindOps& ops, const void* value, std::string& out);
bool is_utf8(std::string_view text);
void write_to_value(const KindOps& ops, const void* value, nlohmann::json& out);
void write_to_value(const KindOps& ops, const void* value, nlohmann::ordered_json& out);
}  // namespace detail

// Compact JSON text of a record (or any declared type).
template <class T>
std::string to_json_text(const T& value) {
  std::string out;
  detail::write_text(kind_of<T>, &value, out);
  return out;
}

// The same, none where a text in the record is not UTF-8: the text
// `write_json_text` gives for the record's JSON value, built without it.
template <class T>
std::optional<std::string> to_json_text_checked(const T& value) {
  std::string out = to_json_text(value);
  if (!detail::is_utf8(out)) return std::nullopt;
  return out;
}

// Compact JSON text of a list of records (or of any declared type): the text
// `write_json_text` gives for the list as a JSON value, built without that
// value; none where a text in it is not UTF-8, which that writer refuses.
template <class T>
std::optional<std::string> to_json_array_text(std::span<const T> values) {
  std::string out;
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    detail::write_text(kind_of<T>, &values[i], out);
    // The rest are about as long as the first.
    if (i == 0) out.reserve(out.size() * values.size() + out.size() / 2 + 2);
  }
  out += ']';
  if (!detail::is_utf8(out)) return std::nullopt;
  return out;
}

// Compact JSON text of a free value: keys sorted, floats in their shortest
// form, non-finite floats as null.
std::string write_json_value(const nlohmann::json& value);

// Compact JSON text of a value whose members keep their order (a command's
// reply, a protocol line): numbers as the record writer puts them (floats in
// their shortest form, non-finite floats as null), texts as
// `append_json_string` does. A text or key that is not UTF-8 fails with a
// description naming the byte.
std::expected<std::string, std::string> write_json_text(const nlohmann::ordered_json& value);
// The same, with each byte that is not part of valid UTF-8 written as U+FFFD.
std::string write_json_text_replacing(const nlohmann::ordered_json& value);

// A JSON string literal: quotes, \" \\ \b \t \n \f \r, \u00xx for the other
// control characters, everything else as its UTF-8 bytes.
void append_json_string(std::string& out, std::string_view text);

// The record (or any declared type) as a JSON value; records in the object
// form. A nlohmann::json keeps their keys sorted; with J =
// nlohmann::ordered_json they keep the record's declared order (the order of
// `to_json_text`), which is what replies to the front end need. A free value
// held in a record (a nlohmann::json member) stays sorted either way.
template <class T, class J = nlohmann::json>
J to_json_value(const T& value) {
  J out;
  detail::write_to_value(kind_of<T>, &value, out);
  return out;
}

}  // namespace belmo::json
