/*
 * Renders a reading error as one line, adding the position only when it has one.
 */
#include "json/error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace belmo::json {

std::string JsonError::text() const {
  if (!has_position()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace belmo::json
