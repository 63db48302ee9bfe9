/*
 * Checks how the claims of a token are read without any signature being made for it, and how
 * business ids are compared. Tokens are either built from raw payload text, to reach malformed
 * input, or minted by the support helper. The claim readers feed the later checks: expiry against
 * a fixed clock, two tokens against each other, and a token against the business in scope. Whether
 * blanks are trimmed differs between the comparisons.
 */
#include "http/token_claims.hpp"

#include "http/business_identity.hpp"
#include "support/jwt.hpp"
#include "support/settable_clock.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace belmo::http {
namespace {

// The suffix follows the encoded payload directly: the default makes a three-part token, an empty
// one leaves a single dot, and one starting with "=" puts padding on the payload.
std::string token_with_payload(std::string_view payload_text, std::string_view suffix = ".sig") {
  return "eyJhbGciOiJub25lIn0." + util::base64_encode(payload_text, util::Base64::UrlNoPadding) + std::string(suffix);
}

TEST(TokenClaimsTest, ReadsBidAndExpFromTheMiddlePart) {
  const std::string t = token_with_payload(R"({"bid":"B","exp":1700000000})");
  EXPECT_EQ(token_business_id(t), "B");
  EXPECT_EQ(token_expiry(t), 1700000000);
  EXPECT_EQ(token_business_id(token_with_payload(R"({"bid":"B"})", "")), "B");  // one dot only
  EXPECT_EQ(token_business_id(token_with_payload(R"({"bid":"B"}  )")), "B");   // white space after
  // Tokens read in turn: each answer is its own token's.
  const std::string other = token_with_payload(R"({"bid":"C","exp":1})");
  // The two tokens are read alternately so that an answer remembered from the previous token would
  // show.
  EXPECT_EQ(token_business_id(other), "C");
  EXPECT_EQ(token_business_id(t), "B");
  EXPECT_EQ(token_expiry(other), 1);
  EXPECT_EQ(token_expiry(t), 1700000000);

  // Padding, no dot, another alphabet, not JSON, trailing text: no claims.
  const std::string padded = token_with_payload(R"({"bid":"B"})", "=.s");  // 11 bytes: one "=" of padding
  // In "QR" the two characters carry 12 bits, one byte and four left over; those are 0001, not
  // zero, so the text is refused.
  for (const std::string& bad : {padded, std::string("no-dot-at-all"), std::string("h.ab+/.s"), std::string("h.QR.s") /* leftover bits */,
                                 token_with_payload("not json"), token_with_payload(R"({"bid":"B"} x)")}) {
    EXPECT_FALSE(token_claims(bad)) << bad;
    EXPECT_FALSE(token_business_id(bad)) << bad;
    EXPECT_FALSE(token_expires_soon(bad)) << bad;
  }
  // Claims of the wrong kind.
  EXPECT_FALSE(token_business_id(token_with_payload(R"({"bid":7})")));
  // The claim must be a JSON integer that fits 64 bits: 1.7e9 is refused although its value is
  // whole, and the last number is one above INT64_MAX.
  for (const char* exp : {"1.7e9", "1700000000.5", "\"1700000000\"", "9223372036854775808"}) {
    const std::string t2 = token_with_payload(std::string(R"({"exp":)") + exp + "}");
    EXPECT_FALSE(token_expiry(t2)) << exp;
    EXPECT_FALSE(token_expires_soon(t2)) << exp;
  }
}

TEST(TokenClaimsTest, ExpiresSoonAtSixtySecondsNotSixtyOne) {
  // The 999 ms guard against rounding up: an expiry 61 s after the whole second is 60.001 s away
  // and not soon, but a clock rounded up would make it exactly 60.
  const util::Instant now = util::from_unix_seconds(1'800'000'000) + std::chrono::milliseconds(999);
  belmo::test::ScopedClock clock(now);
  auto with_exp = [](std::int64_t exp) { return support::mint_token({.bid = "b", .exp = exp}); };
  EXPECT_TRUE(token_expires_soon(with_exp(1'800'000'060)));
  EXPECT_FALSE(token_expires_soon(with_exp(1'800'000'061)));
  EXPECT_TRUE(token_expires_soon(with_exp(1'700'000'000)));  // in the past
  // Both extremes must work without overflow; subtracting the present time from INT64_MIN would
  // leave the 64-bit range.
  EXPECT_TRUE(token_expires_soon(with_exp(INT64_MIN)));
  EXPECT_FALSE(token_expires_soon(with_exp(INT64_MAX)));
}

TEST(TokenClaimsTest, SameTokenBusiness) {
  const std::string b1 = support::mint_token_for("b1");
  const std::string b2 = support::mint_token_for("b2");
  const std::string none = support::mint_token({.exp = 1});
  // An empty first token matches any business, while a readable id against a missing one fails in
  // both directions. Two tokens without a readable id count as the same.
  EXPECT_TRUE(same_token_business("", b2));
  EXPECT_TRUE(same_token_business(b1, support::mint_token_for("b1")));
  EXPECT_FALSE(same_token_business(b1, b2));
  EXPECT_FALSE(same_token_business(b1, none));
  EXPECT_FALSE(same_token_business(none, b1));
  EXPECT_TRUE(same_token_business("junk", "other junk"));
}

TEST(BusinessIdentityTest, TrimmedAndSameBusiness) {
  EXPECT_EQ(trimmed_business_id("\t\u00A0 b1\u3000"), "b1");
  // Nothing is left after trimming, so there is no id rather than an empty one.
  EXPECT_EQ(trimmed_business_id("\t\u00A0\u3000"), std::nullopt);
  EXPECT_EQ(same_business("b1", " b1 "), "b1");
  EXPECT_EQ(same_business("B1", "b1"), std::nullopt);
  // Two empty or two absent ids are equal but name no business, so they do not match.
  EXPECT_EQ(same_business("", ""), std::nullopt);
  EXPECT_EQ(same_business(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(same_business("b1", std::nullopt), std::nullopt);
}

TEST(BusinessIdentityTest, TokenMatchesScopeAndBusiness) {
  EXPECT_TRUE(token_matches_scope(std::nullopt));
  {
    runtime::TaskLocal<std::string>::Guard scope(kScopeBusiness, "b1");
    // Inside a scope a missing id is a mismatch; without one, anything matches, as the checks
    // around this block show.
    EXPECT_FALSE(token_matches_scope(std::nullopt));
    EXPECT_TRUE(token_matches_scope(" b1"));
    EXPECT_FALSE(token_matches_scope("b2"));
  }
  EXPECT_TRUE(token_matches_scope("b2"));

  using M = TokenBusinessMatch;
  EXPECT_EQ(token_matches_business(std::nullopt, std::string("  ")), M::Mismatch);
  EXPECT_EQ(token_matches_business(std::nullopt, support::mint_token({.exp = 1})), M::NoClaim);
  // No trimming here, unlike in the scope check above: "b1" and " b1" differ.
  EXPECT_EQ(token_matches_business(std::string("b1"), support::mint_token_for(" b1")), M::Mismatch);
  EXPECT_EQ(token_matches_business(std::string("b1"), support::mint_token_for("b1")), M::Match);
  EXPECT_EQ(token_matches_business(std::nullopt, support::mint_token_for("b1")), M::Mismatch);
}

}  // namespace
}  // namespace belmo::http
