// The claims of a session token, read without checking its signature: "bid"
// (the business the token was issued for) and "exp" (its expiry, unix
// seconds), from the token's second dot-separated part, base64url without
// padding. An undecodable token has no claims: no business, no expiry, and
// it never expires soon.
//
// Pure functions of the token text and the process clock; any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::http {

// The decoded claims (any JSON value), or nothing.
std::optional<nlohmann::json> token_claims(std::string_view token);

// "bid" when it is a JSON string.
std::optional<std::string> token_business_id(std::string_view token);

// "exp" when it is an integer in the signed 64-bit range.
std::optional<std::int64_t> token_expiry(std::string_view token);

// "exp" lies at most 60 seconds after now (whole seconds), or in the past.
bool token_expires_soon(std::string_view token);

// Both tokens belong to the same business: always when `first` is empty;
// otherwise when neither names one, or both name the same (byte for byte).
bool same_token_business(std::string_view first, std::string_view second);

}  // namespace belmo::http
