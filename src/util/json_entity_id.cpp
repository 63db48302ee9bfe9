#include "util/json_entity_id.hpp"

#include <nlohmann/json.hpp>

namespace belmo::util {

std::optional<std::string> json_entity_id(const nlohmann::json& data) {
  if (data.is_string()) return data.get_ref<const std::string&>();
  if (!data.is_object()) return std::nullopt;
  if (const auto id = data.find("id"); id != data.end()) {
    // A present "id" decides alone: when it is no text, "orderId" is not
    // consulted.
    if (id->is_string()) return id->get_ref<const std::string&>();
    return std::nullopt;
  }
  if (const auto order_id = data.find("orderId"); order_id != data.end() && order_id->is_string()) {
    return order_id->get_ref<const std::string&>();
  }
  return std::nullopt;
}

}  // namespace belmo::util
