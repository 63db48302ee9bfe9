// A record pulled before the record it names, through `belmo --headless`
// against the fake backend's feed: the till stores it without the reference,
// and gives the reference back when the named record arrives, also after a
// restart in between; a later change of the record that arrived meanwhile
// holds over the reference it dropped.
#include "headless_child.hpp"

#include "support/eventually.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/fake_sync_api.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kLateBusiness = "biz-1";

class LateReferenceTest : public ::testing::Test {
 protected:
  fs::path database() const { return app_.app_dir() / "businesses" / kLateBusiness / "database.sqlite"; }
  double count(const std::string& sql) const { return sql_number(database(), sql); }

  void start() {
    child_ = std::make_unique<HeadlessChild>(app_.root().string(), std::map<std::string, std::string>{
                                                                       {"BELMO_API_BASE_URL", backend_.base_url()}});
    open_local_business(*child_, kLateBusiness);
    sign_in(*child_, kLateBusiness);
  }

  void stop() {
    child_->close_input();
    EXPECT_EQ(child_->wait_exit(), 0) << child_->console();
    child_.reset();
  }

  // Asks for a pull every 200 ms (the product list asks for one) until
  // `done` holds.
  bool pulls_until(const std::function<bool()>& done, std::chrono::milliseconds within = 20s) {
    return support::eventually(
        [&] {
          ask_command(*child_, "get_products", json::object());
          std::this_thread::sleep_for(200ms);
          return done();
        },
        within);
  }

  void from_other_till(const std::string& id, const char* module, const char* type, json data) {
    feed_.append(kLateBusiness, support::FakeSyncApi::other_till(
                                    {{"id", id}, {"module", module}, {"type", type}, {"data", std::move(data)}}));
  }

  static json product(const std::string& id, json category) {
    return {{"id", id}, {"name", "Producto " + id}, {"price", 2500}, {"code", id}, {"category", std::move(category)}};
  }

  // Whether the product is stored with `category` (none: without one).
  bool stored_with(const std::string& product, const std::optional<std::string>& category) const {
    const std::string where = category ? "category = '" + *category + "'" : std::string("category IS NULL");
    return count("SELECT COUNT(*) FROM products WHERE id = '" + product + "' AND " + where) == 1;
  }

  support::TempAppDir app_{support::TempAppDir::Options{}};
  support::FakeBackend backend_;
  support::FakeSessionApi sessions_{backend_};
  support::FakeOutboxApi resources_{backend_};
  support::FakeSyncApi feed_{backend_};
  std::unique_ptr<HeadlessChild> child_;
};

// Three products name category 11 before it reaches the server's feed: the
// first keeps naming it, the second is cleared and the third moved to
// category 10 by later events. The till is cut off (killed) before the
// category comes; once restarted, only the first takes it, and the others
// keep what the later events said. A fourth product's category comes later
// in the same page, and is given back in the same pass.
TEST_F(LateReferenceTest, AProductPulledBeforeItsCategoryTakesItWhenTheCategoryArrives) {
  start();
  from_other_till("ev-c10", "CATEGORY", "CREATE", {{"id", "10"}, {"name", "Bebidas"}});
  for (const char* id : {"1", "2", "3"}) {
    from_other_till(std::string("ev-p") + id, "PRODUCT", "CREATE", product(id, "11"));
  }
  from_other_till("ev-p2-cleared", "PRODUCT", "UPDATE", product("2", nullptr));
  from_other_till("ev-p3-moved", "PRODUCT", "UPDATE", product("3", "10"));
  from_other_till("ev-p4", "PRODUCT", "CREATE", product("4", "12"));
  from_other_till("ev-c12", "CATEGORY", "CREATE", {{"id", "12"}, {"name", "Café"}});
  ASSERT_TRUE(pulls_until([&] { return stored_with("3", "10") && stored_with("4", "12"); })) << child_->console();
  // Stored without the reference, as the repository does for a name not here yet.
  EXPECT_TRUE(stored_with("1", std::nullopt));
  EXPECT_TRUE(stored_with("2", std::nullopt));
  EXPECT_EQ(count("SELECT COUNT(*) FROM parked_events"), 0) << child_->console();
  child_->kill();

  start();
  from_other_till("ev-c11", "CATEGORY", "CREATE", {{"id", "11"}, {"name", "Postres"}});
  EXPECT_TRUE(pulls_until([&] { return stored_with("1", "11"); })) << child_->console();
  EXPECT_TRUE(stored_with("2", std::nullopt));
  EXPECT_TRUE(stored_with("3", "10"));
  // Given back on this till only: nothing goes up for it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0) << child_->console();
  stop();
}

}  // namespace
}  // namespace belmo::app::test
