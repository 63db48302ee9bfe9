// Small text helpers of the printing layer: UTF-8 with bad bytes replaced,
// and Unicode lower-casing (ICU). Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace belmo::print {

// `text` with every byte that does not start a well-formed UTF-8 sequence
// (and every truncated, overlong or surrogate sequence) replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// Full lower-casing with the root locale's rules.
std::string to_lower(std::string_view text);

}  // namespace belmo::print
