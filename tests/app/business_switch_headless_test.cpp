// The business switch as the till meets it through `belmo --headless`: a
// session handed over without a business claim is bound to the open
// business in the background once the backend answers, so what was queued
// meanwhile uploads; and "switch_business" moves the till to another
// business of the account.
#include "headless_child.hpp"

#include "support/eventually.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/fake_switch_api.hpp"
#include "support/jwt.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kSwitchBusiness = "biz-1";
constexpr const char* kOtherBusiness = "biz-2";

class BusinessSwitchHeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override { app_.emplace(support::TempAppDir::Options{}); }
  void TearDown() override { app_.reset(); }

  std::map<std::string, std::string> env() const { return {{"BELMO_API_BASE_URL", backend_.base_url()}}; }
  fs::path folder(const std::string& business) const { return app_->app_dir() / "businesses" / business; }

  json ask(HeadlessChild& child, const std::string& cmd, json args = json::object()) {
    const json id = cmd + "-" + std::to_string(++requests_);
    child.send({{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
    const auto answer = child.answer_to(id);
    if (!answer) {
      ADD_FAILURE() << cmd << ": no answer\n" << child.console();
      return json();
    }
    return *answer;
  }

  // The answer was a success with a null value.
  static bool answered_null(const json& answer) { return answer.contains("ok") && answer["ok"].is_null(); }

  void open_business(HeadlessChild& child, const std::string& business) {
    ASSERT_TRUE(answered_null(ask(child, "switch_local_business", {{"businessId", business}})));
    seed_coffee_product(folder(business) / "database.sqlite");
  }

  // Hands over a session of ana@example.com whose token names `business`
  // (none: no claim).
  void sign_in(HeadlessChild& child, std::optional<std::string> business) {
    support::TokenClaims claims;
    claims.bid = std::move(business);
    claims.exp = support::unix_seconds_from_now(1h);
    const std::string token = support::mint_token(claims);
    sessions_.accept_token(token);
    const json answer = ask(child, "set_user_authenticated",
                            {{"user", {{"email", "ana@example.com"}, {"token", token}, {"refreshToken", "r1"}}}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  }

  std::string record_sale(HeadlessChild& child) {
    const json created = ask(child, "create_sale", coffee_sale_args(1));
    if (!created.contains("ok")) {
      ADD_FAILURE() << created.dump();
      return {};
    }
    return created["ok"]["id"];
  }

  support::FakeBackend backend_;
  support::FakeSessionApi sessions_{backend_};
  support::FakeOutboxApi resources_{backend_};
  support::FakeSwitchApi switching_{backend_, sessions_};
  std::optional<support::TempAppDir> app_;
  int requests_ = 0;
};

TEST_F(BusinessSwitchHeadlessTest, ASessionWithoutAClaimIsBoundOnceTheBackendAnswersAndTheQueueUploads) {
  HeadlessChild child(app_->root().string(), env());
  open_business(child, kSwitchBusiness);
  sign_in(child, std::nullopt);
  const std::string sale = record_sale(child);
  ASSERT_FALSE(sale.empty());

  // The backend's first reply (here to a probe) forces the reconfirmation.
  ask(child, "probe_backend");
  ASSERT_TRUE(support::eventually([&] { return resources_.sale_recorded_count(kSwitchBusiness, sale) == 1; }, 10s))
      << child.console();
  EXPECT_EQ(switching_.asked(), std::vector<std::string>{kSwitchBusiness});
  const json token = ask(child, "get_current_token_business_id")["ok"];
  EXPECT_EQ(token, kSwitchBusiness);
  EXPECT_NE(child.console().find("[sesión] Negocio biz-1 confirmado con el servidor: se reanudan las subidas"),
            std::string::npos)
      << child.console();
  EXPECT_TRUE(support::eventually([&] { return ask(child, "get_pending_sync_status")["ok"]["count"] == 0; }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(resources_.sale_recorded_count(kSwitchBusiness, sale), 1);
  EXPECT_EQ(resources_.sale_recorded_count("", sale), 0);  // never sent without the business's token

  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST_F(BusinessSwitchHeadlessTest, SwitchBusinessOpensTheOtherBusinessAndTellsTheFrontEnd) {
  HeadlessChild child(app_->root().string(), env());
  open_business(child, kSwitchBusiness);
  sign_in(child, kSwitchBusiness);

  const json switched = ask(child, "switch_business", {{"businessId", kOtherBusiness}});
  EXPECT_TRUE(answered_null(switched)) << switched.dump();
  const auto changed = child.event("user-changed");
  ASSERT_TRUE(changed) << child.console();
  ASSERT_TRUE(switching_.last_issued_user());
  EXPECT_EQ((*changed)["payload"]["token"], (*switching_.last_issued_user())["token"]);
  EXPECT_EQ((*changed)["payload"]["email"], "ana@example.com");
  EXPECT_EQ(support::token_bid((*changed)["payload"]["token"].get<std::string>()), kOtherBusiness);

  EXPECT_EQ(ask(child, "get_active_local_business")["ok"], kOtherBusiness);
  EXPECT_TRUE(fs::is_directory(folder(kOtherBusiness)));
  EXPECT_TRUE(fs::exists(folder(kOtherBusiness) / "database.sqlite"));

  // What is sold now belongs to the new business.
  seed_coffee_product(folder(kOtherBusiness) / "database.sqlite");
  const std::string sale = record_sale(child);
  ASSERT_TRUE(support::eventually([&] { return resources_.sale_recorded_count(kOtherBusiness, sale) == 1; }, 10s))
      << child.console();
  EXPECT_EQ(resources_.sale_recorded_count(kSwitchBusiness, sale), 0);

  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
}

}  // namespace
}  // namespace belmo::app::test
