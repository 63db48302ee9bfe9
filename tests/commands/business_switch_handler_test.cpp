// "switch_business" through the dispatcher against the fake backend: the id
// sent as received and stored trimmed, the errors in their JSON form, and
// the argument check.
#include "command_fixture.hpp"

#include "commands/handlers/business_switch_handler.hpp"
#include "http/token_claims.hpp"
#include "support/fake_switch_api.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

namespace belmo::commands {
namespace {

using nlohmann::json;

// Switches business by command and then looks at each place the switch must reach: the id the fake
// API was asked for, the configuration, the business folder, the signed-in user's token and the
// event for the front end. The fake works on the fixture's backend and session, so it is built
// after the base set-up and released after the base tear-down has settled background work. The
// failing cases check the reverse, that the open business stays and no event goes out.
class BusinessSwitchCommandTest : public test::CommandTest {
 protected:
  BusinessSwitchCommandTest() : CommandTest({register_business_switch_commands}) {}
  void SetUp() override {
    CommandTest::SetUp();
    switching_.emplace(backend_, session_api());
  }
  void TearDown() override {
    CommandTest::TearDown();
    switching_.reset();
  }

  std::optional<support::FakeSwitchApi> switching_;
};

TEST_F(BusinessSwitchCommandTest, SendsTheIdAsReceivedAndOpensTheTrimmedBusiness) {
  const Reply reply = call("switch_business", {{"businessId", " biz-2 "}});
  ASSERT_TRUE(reply.has_value()) << reply.error().dump();
  // Success carries no data: the answer is JSON null, and the new user arrives through the event
  // instead.
  EXPECT_EQ(*reply, nullptr);
  EXPECT_EQ(switching_->asked(), std::vector<std::string>{" biz-2 "});
  EXPECT_EQ(config::config_snapshot().business_id, "biz-2");
  EXPECT_TRUE(std::filesystem::is_directory(app_->app_dir() / "businesses" / "biz-2"));
  EXPECT_EQ(http::token_business_id(http::current_user()->token), "biz-2");
  const auto changed = events("user-changed");
  ASSERT_EQ(changed.size(), 1u);
  // The event's payload must equal the user the fake issued for this switch, not the one signed in
  // before.
  EXPECT_EQ(changed[0], *switching_->last_issued_user());
}

TEST_F(BusinessSwitchCommandTest, AFailedSwitchAnswersTheErrorInItsJsonForm) {
  struct Case {
    const char* name;
    int status;  // 0: the connection drops
    json error;
  };
  // An error is either a bare text or an object with one key. The fake's message "no" appears in
  // neither: 403 becomes "Forbidden", and 500 gets a fixed text for the user.
  const std::vector<Case> cases = {
      {"refused", 403, "Forbidden"},
      {"server error", 500, {{"ApiError", "El servidor no respondió bien. Intenta de nuevo en un momento."}}},
      {"no reply", 0, "Network"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status == 0) {
      // Persistent, so a repeated attempt would meet the same dropped connection.
      backend_.script("POST", "auth/switch-business").drop_connection().persistent();
    } else {
      switching_->fail(c.status, {{"message", "no"}});
    }
    const Reply reply = call("switch_business", {{"businessId", "biz-2"}});
    // Clearing here keeps a persistent script from reaching past its own case.
    backend_.clear_scripts();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(config::config_snapshot().business_id, outbox::test::kBusiness);
  }
  // Checked once after the loop, so it covers all three failures.
  EXPECT_TRUE(events("user-changed").empty());
}

TEST_F(BusinessSwitchCommandTest, TheBusinessIdMustBeAText) {
  // A missing key, a number and an explicit null are refused alike, before the API is asked.
  for (const json& args : {json::object(), json{{"businessId", 7}}, json{{"businessId", nullptr}}}) {
    SCOPED_TRACE(args.dump());
    const Reply reply = call("switch_business", args);
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(reply.error().get<std::string>().starts_with("invalid args `businessId`")) << reply.error().dump();
  }
  EXPECT_TRUE(switching_->asked().empty());
}

}  // namespace
}  // namespace belmo::commands
