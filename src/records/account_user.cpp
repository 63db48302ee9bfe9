#include "records/account_user.hpp"

#include "json/debug.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

#include <nlohmann/json.hpp>

namespace belmo::records {

const json::RecordDesc& json_record_of(const User*) {
  using namespace belmo::json;
  static const RecordDesc desc{"User",
                               {
                                   field<&User::email>("email", "email"),
                                   masked(field<&User::token>("token", "token")),
                                   masked(field<&User::refresh_token>("refreshToken", "refresh_token")),
                                   field<&User::display_name>("displayName", "display_name", Optional),
                               }};
  return desc;
}

std::expected<User, json::JsonError> user_from_json(std::string_view text) {
  return json::parse_json_reply<User>(text);
}

std::expected<std::optional<User>, json::JsonError> user_from_value(const nlohmann::json& value) {
  return json::deserialize_from_value<std::optional<User>>(value);
}

std::expected<std::optional<User>, json::JsonError> user_argument(const nlohmann::json& arguments) {
  if (arguments.is_object()) {
    const auto it = arguments.find("user");
    if (it != arguments.end()) return user_from_value(*it);
  }
  return std::optional<User>{};
}

std::string user_to_json(const User& user) { return json::to_json_text(user); }

// Only the e-mail and the display name: a line that shows the user names no
// credential field at all. (The tokens are masked in the field table too, for
// the generic debug text of a value that holds a User.)
std::string user_debug_text(const User& user) {
  return "User { email: " + json::debug_text(user.email) + ", display_name: " + json::debug_text(user.display_name) +
         " }";
}

}  // namespace belmo::records
