// The statements of the passes that talk to the server (the pull and the
// application of its pages, the full resynchronisation, the daily
// reconciliation with its compaction) as they run over a till that holds a
// long queue and a long history: each is recorded where its connection
// prepares it, then its plan is read on the same file. A full scan of a
// large table holds the writer (or the history file) for as long as the
// table is long, and a sale waits behind it.
#include "live/reconciliation.hpp"

#include "config/store.hpp"
#include "live_fixture.hpp"
#include "outbox/queue.hpp"
#include "records/sync_event.hpp"
#include "support/fake_business_api.hpp"
#include "support/fake_resync_lists.hpp"
#include "support/fake_stock_lists.hpp"
#include "support/fake_sync_api.hpp"
#include "support/long_till.hpp"
#include "support/query_plans.hpp"
#include "sync/pull.hpp"
#include "sync/resync/run.hpp"
#include "sync/runner_state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>

namespace belmo::live::test {
namespace {

// Tables that grow with the till's use, in either file.
const std::set<std::string> kGrowingTables = {
    "outbox",          "sales",           "sale_items",     "sale_payments",       "stock_movements",
    "stock_levels",    "sale_stock_effects", "daily_totals", "dropped_sale_copies", "own_order_sales",
    "applied_events",  "remote_deferred", "parked_events"};

// Statements that read a growing table whole, and why they may.
const std::map<std::string, std::string> kWholeReadsAllowed = {
    {"SELECT sale_id FROM own_order_sales", "the till's own order sales, a handful, read whole for the pass"},
    {"SELECT rowid, payload, error, attempts, parked_at, next_retry_at, woken FROM parked_events ORDER BY seq IS "
     "NULL, seq ASC, rowid ASC",
     "the retry of the parked events takes every one of them in order: the read is the pass's own work list, "
     "a plain read before the applying begins"},
    {"SELECT business_day FROM daily_totals WHERE status = 'compacted' AND last_reconcile_error = ?",
     "one row per business day, a few hundred a year; read on the history file, never the till's writer"},
};

class ServerPassPlansTest : public LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    sync_api_.emplace(backend_);
    lists_.emplace(backend_);
    business_api_.emplace(backend_);
    stock_lists_.emplace(backend_);
    sync::testing::reset_sync_runner();
    sync::hooks::set_full_resync_gate([] {});
  }
  void TearDown() override {
    db::testing::record_prepared_sql(false);
    sync::testing::reset_sync_runner();
    sync::resync::sales_bootstrap_failed().store(false);
    settle_background_work();
    stock_lists_.reset();
    business_api_.reset();
    lists_.reset();
    sync_api_.reset();
    LiveTest::TearDown();
  }

  std::optional<support::FakeSyncApi> sync_api_;
  std::optional<support::FakeResyncLists> lists_;
  std::optional<support::FakeBusinessApi> business_api_;
  std::optional<support::FakeStockLists> stock_lists_;
};

TEST_F(ServerPassPlansTest, NoStatementOfThePullTheResyncOrTheReconciliationScansAGrowingTable) {
  {
    auto c = connect();
    ASSERT_TRUE(c.execute("BEGIN").has_value());
    ASSERT_TRUE(support::seed_long_queue(c));
    ASSERT_TRUE(c.execute("COMMIT").has_value());
  }
  {
    auto h = history_pool_->acquire();
    ASSERT_TRUE(h.has_value());
    ASSERT_TRUE(support::seed_long_history(h->connection()));
  }
  // A page of the server's changes: products and customers, new and known.
  for (int i = 1; i <= 20; ++i) {
    const std::string id = "srv-" + std::to_string(i % 10);
    sync_api_->append(outbox::test::kBusiness,
                      {{"id", "ev-" + std::to_string(i)},
                       {"module", i % 2 == 0 ? "product" : "customer"},
                       {"type", i <= 10 ? "create" : "update"},
                       {"createdAt", "2026-06-20T14:00:00+00:00"},
                       {"data", {{"id", id}, {"name", "Nombre " + std::to_string(i)}, {"price", 1000}}}});
  }
  // The server's lists the resync reads, and days to reconcile and compact.
  lists_->seed(outbox::test::kBusiness, "products", "srv-2", {{"name", "Arepa"}, {"price", 3000}});
  lists_->seed(outbox::test::kBusiness, "customers", "srv-1", {{"name", "Ana"}});
  for (const char* day : {"2026-06-19", "2026-06-18"}) set_day(day, "archived");
  set_day("2025-03-01", "verified");
  hot_sale("today", "2026-06-19T15:00:00+00:00", {{1, 1000}});
  change_settings([](config::Config& s) {
    s.sync_seq = 0;
    s.bootstrapped = true;
    s.seq_rewind_done = true;
  });

  db::testing::record_prepared_sql(true);
  EXPECT_TRUE(sync::pull(outbox::test::kBusiness, sync::sync_runner()).has_value()) << output().err();
  EXPECT_TRUE(outbox::with_outbox_suppressed([] { return sync::resync::run_full_resync(outbox::test::kBusiness, true); }))
      << output().err();
  daily_reconciliation_pass();
  db::testing::record_prepared_sql(false);
  // The passes did their work: the page was taken in, the old day compacted.
  EXPECT_EQ(config::config_snapshot().sync_seq, 20);
  EXPECT_EQ(day_column("2025-03-01", "status"), "compacted");

  auto c = connect();
  auto h = history_pool_->acquire();
  ASSERT_TRUE(h.has_value());
  std::map<std::string, db::Connection*> files = {{c.file_name(), &c}, {h->connection().file_name(), &h->connection()}};
  const support::RecordedPlans plans = support::scan_recorded_plans(files, kWholeReadsAllowed, kGrowingTables);
  EXPECT_EQ(plans.files_seen.size(), 2u) << "statements of both files were run";
  EXPECT_EQ(plans.faults, 0u) << "full scan(s) of growing tables:" << plans.listed;
}

}  // namespace
}  // namespace belmo::live::test
