// User: the signed-in session (e-mail, access token, refresh token, display
// name). Read from the replies of "auth/refresh" and "auth/switch-business"
// and from the `user` argument of `set_user_authenticated`; written as the
// payload of "user-changed". Its debug text, the only text form meant for log
// lines, shows the e-mail and the display name only.
//
// Plain data with value semantics and pure functions: any thread.
#pragma once

#include "json/debug.hpp"
#include "json/describe.hpp"
#include "json/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::records {

struct User {
  std::string email;
  std::string token;
  std::string refresh_token;
  std::optional<std::string> display_name;

  friend bool operator==(const User&, const User&) = default;
};

const json::RecordDesc& json_record_of(const User*);

// What the debug text shows in place of each token.
inline constexpr std::string_view kTokenMask = "***";

// A reply body: object form, or the array form of one element per field
// (the display name may be null); anything after the record is refused.
std::expected<User, json::JsonError> user_from_json(std::string_view text);

// The value of the `user` argument: null gives no user (a sign-out); an
// object or an array of at most one element per field gives the user.
std::expected<std::optional<User>, json::JsonError> user_from_value(const nlohmann::json& value);

// The `user` argument taken from a command call's arguments: a missing key
// behaves like null.
std::expected<std::optional<User>, json::JsonError> user_argument(const nlohmann::json& arguments);

// Compact JSON with every key, both tokens included, display name null
// when absent. Only for the "user-changed" payload: never log it.
std::string user_to_json(const User& user);

// `User { email: "a@b.c", display_name: Some("Ana") }`.
std::string user_debug_text(const User& user);

}  // namespace belmo::records

// fmt: "{}" gives the masked debug text; it takes no format spec. (Reusing
// the string formatter's parse would bring its spec parser, in which g++ 12
// sees an overflow of the fill buffer that cannot happen.)
template <>
struct fmt::formatter<belmo::records::User> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for User");
    return it;
  }
  template <class Ctx>
  auto format(const belmo::records::User& user, Ctx& ctx) const {
    auto out = ctx.out();
    for (const char c : belmo::records::user_debug_text(user)) *out++ = c;
    return out;
  }
};
