// The statements of the hourly maintenance (the sales archive, the prune of
// old stock effects and of the kardex) as they run over a till that holds a
// long queue and a long history: each is recorded where its connection
// prepares it, then its plan is read on the same file. A full scan of a
// large table holds the writer (or the history file) for as long as the
// table is long, so none may scan one where a search was possible.
#include "modules/history/archive_pass.hpp"
#include "modules/stock_movements/listing.hpp"

#include "history_db_fixture.hpp"

#include "db/connection.hpp"
#include "db/sales_database.hpp"
#include "support/compared_times.hpp"
#include "support/long_till.hpp"
#include "support/query_plans.hpp"
#include "support/settable_clock.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

namespace belmo::history {
namespace {

// Tables that grow with the till's use, in either file.
const std::set<std::string> kGrowingTables = {"outbox",         "sales",           "sale_items",
                                              "sale_payments",  "stock_movements", "stock_levels",
                                              "sale_stock_effects", "daily_totals", "dropped_sale_copies",
                                              "own_order_sales", "applied_events", "remote_deferred"};

// Statements that read a growing table whole, and why they may.
const std::map<std::string, std::string> kWholeReadsAllowed = {
    {"SELECT sale_id FROM own_order_sales", "the till's own order sales, a handful, read whole for the pass"},
};

class MaintenancePlansTest : public test::HistoryDbTest {
 protected:
  void SetUp() override {
    HistoryDbTest::SetUp();
    auto pool = db::get_sales_pool();
    ASSERT_TRUE(pool.has_value()) << pool.error();
    history_ = *pool;
  }
  void TearDown() override {
    history_.reset();
    HistoryDbTest::TearDown();
  }
  db::SharedPool history_;
};

// 20,000 queued rows, 200,000 archived sales with a line each, 20,000 old
// kardex rows and old stock effects, and 300 hot sales of earlier days: the
// pass archives, prunes and queues over all of it.
TEST_F(MaintenancePlansTest, NoStatementOfTheHourlyMaintenanceScansAGrowingTable) {
  insert_product("p1");
  auto c = connect();
  const std::string old = util::to_rfc3339(util::now() - std::chrono::days(70));
  const std::string older = util::to_rfc3339(util::now() - std::chrono::days(200));
  ASSERT_TRUE(c.execute("BEGIN").has_value());
  ASSERT_TRUE(support::seed_long_queue(c));
  ASSERT_TRUE(c.execute("INSERT INTO ingredients (id, name) VALUES ('i1', 'Leche')").has_value());
  ASSERT_TRUE(c.execute_with(
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                   "INSERT INTO stock_movements (id, ingredient_id, type, quantity, created_at) "
                   "SELECT 'mv-' || i, 'i1', 'sale', '1', ? FROM n",
                   old)
                  .has_value());
  ASSERT_TRUE(c.execute_with(
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
                   "INSERT INTO sale_stock_effects (sale_id, lines, source, deducted_at) "
                   "SELECT 'fx-' || i, '{}', 'local', ? FROM n",
                   older)
                  .has_value());
  for (int day = 1; day <= 3; ++day) {
    const std::string at = util::to_rfc3339(util::now() - std::chrono::days(day));
    ASSERT_TRUE(c.execute_with(
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                     "INSERT INTO sales (id, created_at, status, payment_method, destination) "
                     "SELECT 'hot-' || ? || '-' || i, ?, 1, 0, 'Mesa' FROM n",
                     day, at)
                    .has_value());
  }
  ASSERT_TRUE(c.execute("INSERT INTO sale_items (id, product_id, product_name, product_unit_price, quantity, sale_id) "
                        "SELECT 'item-' || id, 'p1', 'Café', 1000, 1, id FROM sales")
                  .has_value());
  ASSERT_TRUE(c.execute("COMMIT").has_value());
  support::fill_compared_times(c);
  {
    auto h = history_->acquire();
    ASSERT_TRUE(h.has_value());
    ASSERT_TRUE(support::seed_long_history(**h));
  }

  db::testing::record_prepared_sql(true);
  ASSERT_TRUE(archive_old_sales().has_value()) << output().err();
  stock_movements::prune_kardex();
  db::testing::record_prepared_sql(false);
  // The passes did their work: the hot sales moved, the old rows went.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sales"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_movements"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_stock_effects"), 0);

  auto h = history_->acquire();
  ASSERT_TRUE(h.has_value());
  std::map<std::string, db::Connection*> files = {{c.file_name(), &c}, {(*h)->file_name(), &**h}};
  const support::RecordedPlans plans = support::scan_recorded_plans(files, kWholeReadsAllowed, kGrowingTables);
  EXPECT_EQ(plans.files_seen.size(), 2u) << "statements of both files were run";
  EXPECT_EQ(plans.faults, 0u) << "full scan(s) of growing tables:" << plans.listed;
}

}  // namespace
}  // namespace belmo::history
