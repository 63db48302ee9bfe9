// The hourly maintenance as a till started again meets it: its first round
// runs at once, not an hour after the start.
#include "headless_child.hpp"

#include "db/connection.hpp"
#include "support/eventually.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_app_dir.hpp"
#include "util/clock.hpp"
#include "util/time.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <string>

namespace belmo::app::test {
namespace {

using nlohmann::json;

TEST(MaintenanceHeadlessTest, TheFirstRoundPrunesOldStockMovementsRightAfterTheStart) {
  support::TempAppDir app(support::TempAppDir::Options{});
  support::FakeBackend backend;
  support::FakeSessionApi sessions(backend);
  const std::map<std::string, std::string> env{{"BELMO_API_BASE_URL", backend.base_url()}};
  const auto db_file = app.app_dir() / "businesses" / "biz-1" / "database.sqlite";
  {
    HeadlessChild first(app.root().string(), env);
    open_local_business(first, "biz-1");
    first.close_input();
    ASSERT_EQ(first.wait_exit(), 0);
  }
  {
    auto db = db::Connection::open(db_file.string());
    ASSERT_TRUE(db) << db.error().text();
    const auto days_ago = [](int days) { return util::to_rfc3339(util::now() - std::chrono::hours(24 * days)); };
    ASSERT_TRUE(db->execute("INSERT INTO ingredients (id, name, stock) VALUES ('i1', 'Leche', 3)"));
    ASSERT_TRUE(db->execute_with("INSERT INTO stock_movements (id, ingredient_id, type, quantity, created_at) VALUES "
                                 "('old', 'i1', 'IN', '1', ?), ('recent', 'i1', 'IN', '1', ?)",
                                 days_ago(61), days_ago(59)));
  }

  // Started again with biz-1 open: the round needs no command to run.
  HeadlessChild child(app.root().string(), env);
  EXPECT_TRUE(support::eventually(
      [&] { return sql_number(db_file, "SELECT COUNT(*) FROM stock_movements WHERE id = 'old'") == 0; },
      std::chrono::seconds(10)))
      << child.console();
  EXPECT_EQ(sql_number(db_file, "SELECT COUNT(*) FROM stock_movements WHERE id = 'recent'"), 1);
  EXPECT_TRUE(support::eventually(
      [&] { return child.console().find("Poda del kardex local: 1 movimiento(s) anteriores a 60 días") != std::string::npos; },
      std::chrono::seconds(5)))
      << child.console();
  // The start is not held up: the first command is answered.
  child.send({{"id", 1}, {"cmd", "get_config"}});
  EXPECT_TRUE(child.answer_to(1));
  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
}

}  // namespace
}  // namespace belmo::app::test
