// Parsing and walking JSON of outside origin (reply bodies, input lines,
// stored or relayed texts) with nlohmann's values, never deeper than the
// strict reader goes: at most `kMaxNesting` arrays and objects open at once,
// the outermost one included. A value nested deeper is never built, so that
// no copy, writer, comparison or walk of it can recurse past that depth.
// Pure functions, any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace belmo::json {

// The one nesting limit of JSON read from outside; the 128th array or object
// opened inside 127 open ones fails with "recursion limit exceeded".
inline constexpr int kMaxNesting = 127;

// The value of a complete JSON text as nlohmann's own parser reads it (a key
// given twice keeps its last value), or a discarded value when the text is
// not JSON or nests deeper than the limit.
nlohmann::json parse_bounded(std::string_view text);
nlohmann::ordered_json parse_ordered_bounded(std::string_view text);

// The same for a text whose shallow members matter even when one of them
// nests too deep (an input line: its id, command and other arguments): an
// array or object that would open past the limit is checked for its syntax
// but not built, and stands as a discarded value in its place, which the
// value reader refuses with "recursion limit exceeded". A text that is not
// JSON is one discarded value.
nlohmann::json parse_pruned(std::string_view text);
nlohmann::ordered_json parse_ordered_pruned(std::string_view text);

// Whether the value holds no discarded value and opens at most `limit`
// arrays and objects at once. Walks without recursion.
bool within_nesting(const nlohmann::json& value, int limit = kMaxNesting);
bool within_nesting(const nlohmann::ordered_json& value, int limit = kMaxNesting);

}  // namespace belmo::json
