// Unsigned session tokens for tests and the fake backend: minting a token
// shaped like the backend's ("header.payload." with an empty signature, the
// first two parts base64url without padding) and reading the claims of one.
// Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::support {

struct TokenClaims {
  std::optional<std::string> bid;   // the business the token belongs to
  std::optional<std::int64_t> exp;  // expiry, unix seconds
  std::optional<std::string> sub;
  std::optional<std::string> email;
  // Written last, after the claims above; a member named like one of them
  // replaces it (a test can make "bid" a number, say).
  nlohmann::json extra = nlohmann::json::object();
};

// The token text: header {"alg":"none","typ":"JWT"}, the claims as payload
// (in the order bid, exp, sub, email, extras), and an empty signature.
std::string mint_token(const TokenClaims& claims);

// A token for `business_id` that expires `valid_for` from now.
std::string mint_token_for(std::string_view business_id,
                           std::chrono::seconds valid_for = std::chrono::hours(1));

// Unix seconds `from_now` away from the system clock.
std::int64_t unix_seconds_from_now(std::chrono::seconds from_now);

// The claims object of a token (its second dot-separated part); nothing when
// the token has no dot, the part is not base64url without padding, or it does
// not hold a JSON object.
std::optional<nlohmann::json> decode_token_claims(std::string_view token);

// The "bid" claim when the token carries it as a string.
std::optional<std::string> token_bid(std::string_view token);

}  // namespace belmo::support
