// The creation time a sale is given through `belmo --headless`: answered,
// stored and queued for upload as it was given, of any offset and at the
// ends of the span of times the till can hold, and counted in the business
// day of its instant.
#include "headless_child.hpp"

#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/temp_app_dir.hpp"
#include "util/time.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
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

// The till runs at UTC-5, so today's business day starts at 08:00 UTC.
TEST_F(SaleTimesHeadlessTest, ASaleIsStoredAnsweredAndQueuedWithItsTimeAsGivenAndCountedInItsInstantsDay) {
  child_ = std::make_unique<HeadlessChild>(
      app_->root().string(),
      std::map<std::string, std::string>{{"BELMO_API_BASE_URL", backend_.base_url()}, {"TZ", "<-05>5"}});
  open_local_business(*child_, kTimesBusiness);
  seed_coffee_product(database());

  using namespace std::chrono;
  const sys_seconds local = floor<seconds>(system_clock::now()) - hours(5);
  sys_days day = floor<days>(local);
  if (local - day < hours(3)) day -= days(1);
  const util::Instant start{day + hours(8)};  // 03:00 local
  const auto east = util::format_rfc3339(start - hours(1), hours(5), util::Fraction::None);
  const auto west = util::format_rfc3339(start + hours(1), -hours(5), util::Fraction::None);
  struct Case {
    std::string id;
    std::string given;
    bool today;
  };
  const std::vector<Case> cases = {
      {"s-first", "1677-09-21T00:12:43.145224192Z", false},
      {"s-last", "2262-04-11T23:47:16.854775807Z", true},
      {"s-first-east", "1677-09-21T05:42:43.145224192+05:30", false},
      // An hour before the day's start, and after it, with texts that sort
      // the other way round against the start's "…T08:00:00+00:00".
      {"s-east", east, false},
      {"s-west", west, true},
      {"s-zulu", util::to_rfc3339_seconds_z(start + hours(2)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    json args = coffee_sale_args(1);
    args["sale"]["id"] = c.id;
    args["sale"]["createdAt"] = c.given;
    const json answer = ask_command(*child_, "create_sale", args);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"].value("createdAt", std::string()), c.given);
    const std::string where = " WHERE id = '" + c.id + "' AND created_at = '" + c.given + "'";
    EXPECT_EQ(sql_number(database(), "SELECT COUNT(*) FROM sales" + where), 1);
    EXPECT_EQ(sql_number(database(), "SELECT COUNT(*) FROM outbox WHERE entity = 'sale' AND entity_id = '" + c.id +
                                         "' AND json_extract(payload, '$.createdAt') = '" + c.given + "'"),
              1);
  }

  const json today = ask_command(*child_, "get_sales", json::object());
  ASSERT_TRUE(today.contains("ok") && today["ok"].is_array()) << today.dump();
  std::map<std::string, std::string> listed;
  for (const json& sale : today["ok"]) listed[sale.value("id", std::string())] = sale.value("createdAt", std::string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(listed.contains(c.id), c.today);
    if (c.today) {
      EXPECT_EQ(listed[c.id], c.given);
    }
  }
  child_->close_input();
  EXPECT_EQ(child_->wait_exit(), 0);
}

}  // namespace
}  // namespace belmo::app::test
