/*
 * Builds unsigned tokens from a set of claims and reads claims back out of a token's text. Minting
 * and decoding share the same unpadded base64url variant, so a minted token decodes to the claims
 * it was given. Reading checks neither signature nor expiry, and malformed input gives an empty
 * optional.
 */
#include "support/jwt.hpp"

#include "util/base64.hpp"

#include <nlohmann/json.hpp>

namespace belmo::support {

using nlohmann::ordered_json;

std::string mint_token(const TokenClaims& claims) {
  const ordered_json header = {{"alg", "none"}, {"typ", "JWT"}};
  ordered_json payload = ordered_json::object();
  // An unset claim is left out altogether rather than written as null.
  if (claims.bid) payload["bid"] = *claims.bid;
  if (claims.exp) payload["exp"] = *claims.exp;
  if (claims.sub) payload["sub"] = *claims.sub;
  if (claims.email) payload["email"] = *claims.email;
  // An extra that is not an object is ignored.
  if (claims.extra.is_object()) {
    for (const auto& [key, value] : claims.extra.items()) payload[key] = value;
  }
  // The closing dot ends the payload and leaves the signature part empty.
  return util::base64_encode(header.dump(), util::Base64::UrlNoPadding) + "." +
         util::base64_encode(payload.dump(), util::Base64::UrlNoPadding) + ".";
}

std::int64_t unix_seconds_from_now(std::chrono::seconds from_now) {
  // A negative offset gives a past time, which is how an already expired token can be minted.
  const auto now = std::chrono::system_clock::now() + from_now;
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

std::string mint_token_for(std::string_view business_id, std::chrono::seconds valid_for) {
  TokenClaims claims;
  claims.bid = std::string(business_id);
  claims.exp = unix_seconds_from_now(valid_for);
  return mint_token(claims);
}

std::optional<nlohmann::json> decode_token_claims(std::string_view token) {
  const size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view part = token.substr(first + 1);
  // For "h.p." the text after the first dot is "p.", cut here to "p"; without a second dot the
  // whole rest is the payload.
  if (const size_t second = part.find('.'); second != std::string_view::npos) part = part.substr(0, second);
  const auto bytes = util::base64_decode(part, util::Base64::UrlNoPadding);
  if (!bytes) return std::nullopt;
  // With exceptions off, bad JSON yields a discarded value, which the object check below rejects.
  nlohmann::json claims = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!claims.is_object()) return std::nullopt;
  return claims;
}

std::optional<std::string> token_bid(std::string_view token) {
  const auto claims = decode_token_claims(token);
  if (!claims) return std::nullopt;
  const auto it = claims->find("bid");
  if (it == claims->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace belmo::support
