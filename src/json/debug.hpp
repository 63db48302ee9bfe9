// Debug texts for log lines and diagnostics: `Name { field: value, other: None }`,
// Some(...), quoted texts, lists in brackets, enumerations by their debug
// names, and JSON values as Null, Bool(true), Number(5), String("x"),
// Array [...], Object {...}. Pure functions, any thread.
#pragma once

#include "json/describe.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace belmo::json {

namespace detail {
void write_debug(const KindOps& ops, const void* value, std::string& out);
}  // namespace detail

template <class T>
std::string debug_text(const T& value) {
  std::string out;
  detail::write_debug(kind_of<T>, &value, out);
  return out;
}

std::string debug_value(const nlohmann::json& value);

// A text between double quotes: \" \\ \t \r \n \0 escaped, non-printable
// characters and combining marks as \u{hex}, everything else unchanged.
std::string debug_quoted(std::string_view text);
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace belmo::json
