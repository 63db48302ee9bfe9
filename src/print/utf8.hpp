// Small text helper of the printing layer: Unicode lower-casing (ICU). Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace belmo::print {

// Full lower-casing with the root locale's rules.
std::string to_lower(std::string_view text);

}  // namespace belmo::print
