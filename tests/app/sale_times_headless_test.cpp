// The creation time a sale is given through `belmo --headless`, at the ends
// of the span of times the till can hold: answered, stored and queued for
// upload in the canonical form.
#include "headless_child.hpp"

#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace belmo::app::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kTimesBusiness = "biz-1";

class SaleTimesHeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override { app_.emplace(support::TempAppDir::Options{}); }
  void TearDown() override {
    child_.reset();
    app_.reset();
  }

  fs::path database() const { return app_->app_dir() / "businesses" / kTimesBusiness / "database.sqlite"; }

  support::FakeBackend backend_;
  support::FakeSessionApi sessions_{backend_};
  support::FakeOutboxApi resources_{backend_};
  std::optional<support::TempAppDir> app_;
  std::unique_ptr<HeadlessChild> child_;
};

TEST_F(SaleTimesHeadlessTest, ASaleAtEitherEndOfTheSpanIsStoredInTheCanonicalForm) {
  child_ = std::make_unique<HeadlessChild>(app_->root().string(),
                                           std::map<std::string, std::string>{{"BELMO_API_BASE_URL", backend_.base_url()}});
  open_local_business(*child_, kTimesBusiness);
  seed_coffee_product(database());
  struct Case {
    const char* id;
    const char* given;
    const char* stored;
  };
  const std::vector<Case> cases = {
      {"s-first", "1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145224192+00:00"},
      {"s-last", "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775807+00:00"},
      {"s-first-east", "1677-09-21T05:42:43.145224192+05:30", "1677-09-21T00:12:43.145224192+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    json args = coffee_sale_args(1);
    args["sale"]["id"] = c.id;
    args["sale"]["createdAt"] = c.given;
    const json answer = ask_command(*child_, "create_sale", args);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"].value("createdAt", std::string()), c.stored);
    const std::string where = std::string(" WHERE id = '") + c.id + "' AND created_at = '" + c.stored + "'";
    EXPECT_EQ(sql_number(database(), "SELECT COUNT(*) FROM sales" + where), 1);
    EXPECT_EQ(sql_number(database(), std::string("SELECT COUNT(*) FROM outbox WHERE entity = 'sale' AND entity_id = '") +
                                         c.id + "' AND json_extract(payload, '$.createdAt') = '" + c.stored + "'"),
              1);
  }
  child_->close_input();
  EXPECT_EQ(child_->wait_exit(), 0);
}

}  // namespace
}  // namespace belmo::app::test
