#include "http/token_claims.hpp"

#include "json/read.hpp"
#include "util/base64.hpp"
#include "util/clock.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <mutex>
#include <string>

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

namespace {

// What the business checks read of a token: "bid" when it is a JSON string,
// "exp" when it is an integer in the signed 64-bit range.
struct ReadClaims {
  std::optional<std::string> bid;
  std::optional<std::int64_t> exp;
};

ReadClaims read_claims(std::string_view token) {
  ReadClaims read;
  auto claims = token_claims(token);
  if (!claims || !claims->is_object()) return read;
  if (auto it = claims->find("bid"); it != claims->end() && it->is_string()) read.bid = it->get<std::string>();
  if (auto it = claims->find("exp"); it != claims->end()) {
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      read.exp = it->get<std::int64_t>();
    } else if (it->is_number_unsigned()) {
      const auto u = it->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) read.exp = static_cast<std::int64_t>(u);
    }
    // a fraction, an exponent, a text, or out of range: no expiry
  }
  return read;
}

// The claims of the token read last: the session's token is asked for
// several times a sale and changes only with a sign-in or a refresh, so it
// is decoded once per token text. One cache for the process, made before
// main: a thread-local one registers its destructor at a thread's first
// use, which allocates, and a thread that finds no memory for it ends the
// process.
struct ClaimsCache {
  std::mutex mutex;
  std::string token;
  ReadClaims claims;
  bool filled = false;
};
ClaimsCache g_claims_cache;

ReadClaims claims_of(std::string_view token) {
  std::lock_guard lock(g_claims_cache.mutex);
  if (!g_claims_cache.filled || g_claims_cache.token != token) {
    ReadClaims read = read_claims(token);
    g_claims_cache.filled = false;
    g_claims_cache.token.assign(token);
    g_claims_cache.claims = std::move(read);
    g_claims_cache.filled = true;
  }
  return g_claims_cache.claims;
}

}  // namespace

std::optional<std::string> token_business_id(std::string_view token) { return claims_of(token).bid; }

std::optional<std::int64_t> token_expiry(std::string_view token) { return claims_of(token).exp; }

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
