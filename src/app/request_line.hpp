// A request line of the headless protocol in its plainest form, read
// without building it as a JSON value: the shape nearly every line a driver
// sends has, so that its one argument can be read straight from the text
// into the record its command reads (see `commands::ReadAhead`).
//
// Contract: `read_plain_request` gives the parts of `line` only when the
// line is, apart from the text of the one argument's value, one JSON object
// whose members are exactly "id" (a whole number within 64 bits, or a text
// of printable ASCII with no escape), "cmd" (such a text) and "args" (an
// object of exactly one member), each once, with keys of printable ASCII
// and no escape, JSON whitespace between the tokens. The value's text is
// only delimited: the line is JSON exactly when that text is one JSON value,
// nested so that the line stays within `json::kMaxNesting` once it is.
// A value that holds a minus zero is not plain (the line reader treats it
// apart). Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace belmo::app {

struct PlainRequest {
  std::variant<std::uint64_t, std::string_view> id;
  std::string_view cmd;
  std::string_view key;    // of the one argument
  std::string_view value;  // its text, not read yet
};

std::optional<PlainRequest> read_plain_request(std::string_view line);

}  // namespace belmo::app
