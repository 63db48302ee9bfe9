// The reads of a window of days (today's sales and orders, a range, the
// month's totals, a day and a month of the history, the period summary):
// each finds its rows through the index of the compared creation time, in
// both files, and none reads a sales or orders table whole.
#include "modules/factories.hpp"
#include "modules/history/period.hpp"
#include "modules/history/repository.hpp"
#include "modules/orders/repository.hpp"
#include "modules/sales/repository.hpp"

#include "history_db_fixture.hpp"

#include "db/connection.hpp"
#include "db/sales_database.hpp"
#include "support/query_plans.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace belmo::history {
namespace {

class DayWindowPlansTest : public test::HistoryDbTest {};

TEST_F(DayWindowPlansTest, EveryReadOfAWindowOfDaysSearchesTheComparedTimesIndex) {
  auto main = db::get_pool();
  ASSERT_TRUE(main.has_value());
  auto archive = db::get_sales_pool();
  ASSERT_TRUE(archive.has_value());
  auto history = modules::build_sale_history_controller();
  ASSERT_TRUE(history.has_value());
  const sales::SaleRepository sales_repo(*main);
  const orders::OrderRepository orders_repo(*main);
  const util::Instant now = util::now();

  db::testing::record_prepared_sql(true);
  EXPECT_TRUE(sales_repo.get_all(now).has_value());
  EXPECT_TRUE(sales_repo.get_old(now).has_value());
  EXPECT_TRUE(sales_repo.get_by_month(now).has_value());
  EXPECT_TRUE(sales_repo.get_by_range(now - std::chrono::days(2), now).has_value());
  EXPECT_TRUE(orders_repo.list_orders().has_value());
  EXPECT_TRUE(orders_repo.purge_old_orders().has_value());
  EXPECT_TRUE((*history)->history_day_sales(now).has_value());
  EXPECT_TRUE((*history)->history_day_text(now).has_value());
  EXPECT_TRUE((*history)->history_month_totals(now).has_value());
  EXPECT_TRUE(period_hot_sales(*main, "2026-01-01", "2026-01-09").has_value());
  EXPECT_TRUE(period_archived_sales(*archive, "2026-01-01", "2026-01-09").has_value());
  db::testing::record_prepared_sql(false);

  auto c = connect();
  db::Connection h = history_db();
  std::map<std::string, db::Connection*> files = {{c.file_name(), &c}, {h.file_name(), &h}};
  const support::RecordedPlans plans = support::scan_recorded_plans(files, {}, {"sales", "sale_items", "orders"});
  EXPECT_EQ(plans.files_seen.size(), 2u) << "statements of both files were run";
  EXPECT_EQ(plans.faults, 0u) << "full scan(s):" << plans.listed;
}

}  // namespace
}  // namespace belmo::history
