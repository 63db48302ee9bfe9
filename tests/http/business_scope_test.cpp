// The business checks that read the session and the settings.
#include "api_fixture.hpp"

#include "http/business_identity.hpp"

namespace belmo::http::test {
namespace {

using BusinessScopeTest = ApiTest;

// Each step changes one side, the session or the settings, and the answer stays empty until both
// name the same business.
TEST_F(BusinessScopeTest, SessionBusinessForOpenNeedsTheTokenAndTheSettingsToAgree) {
  EXPECT_EQ(session_business_for_open(), std::nullopt);  // no session
  change_settings([](config::Config& c) { c.business_id = " b1"; });
  sign_in("");
  EXPECT_EQ(session_business_for_open(), std::nullopt);  // empty token
  sign_in(support::mint_token({.exp = 1}));
  EXPECT_EQ(session_business_for_open(), std::nullopt);  // no claim
  sign_in(support::mint_token_for("b1"));
  // The setting is " b1" and the claim "b1": the blank is trimmed before they are compared, and
  // the answer comes without it.
  EXPECT_EQ(session_business_for_open(), "b1");
  EXPECT_EQ(runtime::hooks::session_business_for_open(), "b1");  // installed at start-up
  // The token still names b1, but a claim alone is not enough once the setting is gone.
  change_settings([](config::Config& c) { c.business_id.reset(); });
  EXPECT_EQ(session_business_for_open(), std::nullopt);
}

TEST_F(BusinessScopeTest, AResyncGoesOnOnlyWhileItsBusinessIsStillTheOpenOne) {
  EXPECT_FALSE(resync_business_still_open("b1"));  // no session, no business
  change_settings([](config::Config& c) { c.business_id = "b1"; });
  sign_in(support::mint_token_for("b1"));
  EXPECT_TRUE(resync_business_still_open("b1"));
  EXPECT_FALSE(resync_business_still_open("b2"));
  // The settings still say b1 here, so the refusal comes from the token alone.
  sign_in(support::mint_token_for("b2"));  // a token for another business
  EXPECT_FALSE(resync_business_still_open("b1"));
}

// The result has two levels: an empty outer optional means no switch, while a set outer one holds
// the origin, itself empty when the work began with no business.
TEST_F(BusinessScopeTest, OriginBusinessIfSwitched) {
  using Origin = runtime::TaskLocal<std::optional<std::string>>::Guard;
  change_settings([](config::Config& c) { c.business_id = "a "; });
  EXPECT_EQ(origin_business_if_switched(), std::nullopt);  // no origin carried
  {
    Origin g(kOriginBusiness, std::optional<std::string>("a"));
    EXPECT_EQ(origin_business_if_switched(), std::nullopt);
  }
  {
    // A blank origin counts as no business, which differs from "a" in the settings, so the inner
    // optional comes back empty.
    Origin g(kOriginBusiness, std::optional<std::string>("  "));
    EXPECT_EQ(origin_business_if_switched(), std::optional<std::optional<std::string>>(std::optional<std::string>()));
  }
  change_settings([](config::Config& c) { c.business_id.emplace(" "); });
  {
    Origin g(kOriginBusiness, std::optional<std::string>("a"));
    EXPECT_EQ(origin_business_if_switched(), std::optional<std::optional<std::string>>(std::string("a")));
  }
  {
    // An origin carried as none matches the blank setting, so this is no switch.
    Origin g(kOriginBusiness, std::optional<std::string>());
    EXPECT_EQ(origin_business_if_switched(), std::nullopt);
  }
}

}  // namespace
}  // namespace belmo::http::test
