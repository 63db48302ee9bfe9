#include "http/token_claims.hpp"

#include "json/read.hpp"
#include "util/base64.hpp"
#include "util/clock.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace belmo::http {

std::optional<nlohmann::json> token_claims(std::string_view token) {
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  std::string_view part = token.substr(first_dot + 1);
  if (const auto second_dot = part.find('.'); second_dot != std::string_view::npos) part = part.substr(0, second_dot);
  // The decoder refuses padding, foreign characters and non-zero leftover bits.
  auto bytes = util::base64_decode(part, util::Base64::UrlNoPadding);
  if (!bytes) return std::nullopt;
  auto value = json::parse_json_value(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> token_business_id(std::string_view token) {
  auto claims = token_claims(token);
  if (!claims || !claims->is_object()) return std::nullopt;
  auto it = claims->find("bid");
  if (it == claims->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> token_expiry(std::string_view token) {
  auto claims = token_claims(token);
  if (!claims || !claims->is_object()) return std::nullopt;
  auto it = claims->find("exp");
  if (it == claims->end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;  // a fraction, an exponent, a text, or out of range
}

bool token_expires_soon(std::string_view token) {
  const auto exp = token_expiry(token);
  if (!exp) return false;
  const std::int64_t now = util::unix_seconds(util::now());
  // exp - now <= 60, written so that it cannot overflow.
  if (now > 0 && *exp < std::numeric_limits<std::int64_t>::min() + now) return true;
  if (now < 0 && *exp > std::numeric_limits<std::int64_t>::max() + now) return false;
  return *exp - now <= 60;
}

bool same_token_business(std::string_view first, std::string_view second) {
  if (first.empty()) return true;
  const auto a = token_business_id(first);
  const auto b = token_business_id(second);
  if (!a && !b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

}  // namespace belmo::http
