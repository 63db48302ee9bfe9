// Compact JSON text of a nlohmann value, the library's own writer: no
// indent, members in the value's order (sorted keys for nlohmann::json, as
// put in for ordered_json), non-ASCII text as its UTF-8 bytes, floats as the
// library writes them. For valid UTF-8 the bytes are exactly those of
// `value.dump()`.
//
// The library's bare dump() throws on a text or key that is not UTF-8; these
// never do. `dump_compact` writes each such byte as U+FFFD (for stored
// payloads, log lines and bodies built from text already read); the strict
// form refuses the value with the library's description instead, for a body
// that must go out as given or not at all. Pure functions, any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>

namespace belmo::json {

std::string dump_compact(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);

std::expected<std::string, std::string> dump_compact_strict(const nlohmann::json& value);
std::expected<std::string, std::string> dump_compact_strict(const nlohmann::ordered_json& value);

}  // namespace belmo::json
