/*
 * Round-trips test tokens: claims go into mint_token, come back as JSON through
 * decode_token_claims, and token_bid picks the business id out of the same text. The decoder and
 * token_bid must agree on what cannot be read, so malformed tokens are given to both. The part
 * helper builds payloads by hand for shapes that mint_token is not used to make here.
 */
#include "support/jwt.hpp"

#include "util/base64.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace belmo::support {
namespace {

std::string part(std::string_view json_text) {
  return util::base64_encode(json_text, util::Base64::UrlNoPadding);
}

TEST(JwtTest, MintedTokenIsUnsignedBase64UrlAndDecodesToItsClaims) {
  TokenClaims claims;
  claims.bid = "biz-ñ?>";  // bytes that need the URL-safe alphabet
  claims.exp = 1'900'000'000;
  claims.sub = "user-1";
  claims.email = "a@b.c";
  claims.extra = {{"role", "owner"}};
  const std::string token = mint_token(claims);

  ASSERT_EQ(std::count(token.begin(), token.end(), '.'), 2);
  // The token is header, dot, claims, dot, with an empty signature, so the second dot is also the
  // last character.
  EXPECT_TRUE(token.ends_with('.'));
  EXPECT_EQ(token.find_first_of("=+/"), std::string::npos);
  const auto header = util::base64_decode(token.substr(0, token.find('.')), util::Base64::UrlNoPadding);
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, R"({"alg":"none","typ":"JWT"})");

  const auto decoded = decode_token_claims(token);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (nlohmann::json{{"bid", "biz-ñ?>"}, {"exp", 1'900'000'000}, {"sub", "user-1"},
                                      {"email", "a@b.c"}, {"role", "owner"}}));
  EXPECT_EQ(token_bid(token), "biz-ñ?>");

  const auto fresh = decode_token_claims(mint_token_for("b1", std::chrono::seconds(120)));
  ASSERT_TRUE(fresh);
  // The clock may tick between minting and this line, hence the tolerance of five seconds.
  EXPECT_NEAR(static_cast<double>((*fresh)["exp"].get<std::int64_t>()),
              static_cast<double>(unix_seconds_from_now(std::chrono::seconds(120))), 5.0);
}

TEST(JwtTest, ClaimsAreOptionalAndExtrasOverride) {
  EXPECT_EQ(decode_token_claims(mint_token({})), nlohmann::json::object());
  EXPECT_FALSE(token_bid(mint_token({})));
  TokenClaims numeric;
  numeric.bid = "b1";
  // Extras are laid over the named fields: "b1" is replaced by the number 7, and token_bid gives
  // nothing because it is not a text.
  numeric.extra = {{"bid", 7}};
  EXPECT_EQ((*decode_token_claims(mint_token(numeric)))["bid"], 7);
  EXPECT_FALSE(token_bid(mint_token(numeric)));
}

TEST(JwtTest, UndecodableTokensGiveNoClaims) {
  const std::string object = part(R"({"bid":"b1"})");
  EXPECT_EQ(token_bid("x." + object), "b1");  // two parts read like three
  // In order: empty, no separator, padded base64, characters outside the alphabet, no JSON, JSON
  // that is no object, and an object with text after it.
  for (const std::string& token : {std::string(""), std::string("nodot"), "x." + object + "=.", std::string("x.!!!."),
                                   "x." + part("not json") + ".", "x." + part("[1]") + ".",
                                   "x." + part(R"({"bid":"b1"} trailing)") + "."}) {
    EXPECT_FALSE(decode_token_claims(token)) << token;
    EXPECT_FALSE(token_bid(token)) << token;
  }
}

}  // namespace
}  // namespace belmo::support
