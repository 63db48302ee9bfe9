// The statements of the drain and its bookkeeping, as a pass over a long
// queue runs them: each is recorded where the connections prepare it, then
// its plan is read on the same file. A full scan of a large table holds the
// writer for as long as the table is long (a sale waits behind it), so none
// may scan one where a search was possible.

#include "db/connection.hpp"
#include "outbox/drain.hpp"
#include "outbox/row_waits.hpp"

#include "outbox_fixture.hpp"
#include "support/query_plans.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace belmo::outbox::test {
namespace {

using QueryPlansTest = OutboxTest;

// Tables that grow with the till's use: their full scans are what this
// test looks for.
const std::set<std::string> kLargeTables = {"outbox",    "sales",          "sale_items",  "sale_payments",
                                            "stock_movements", "stock_levels", "applied_events",
                                            "parked_events", "dropped_sale_copies", "remote_deferred",
                                            "count_pending_rededucts", "own_order_sales"};

// Statements that still read a large table whole, and why they may. Each
// runs once a pass, before anything is sent, and off the writer whenever the
// queue is longer than one batch (the pass leaves the writer first), so no
// sale waits for it.
const std::map<std::string, std::string> kWholeReadsAllowed = {
    {"SELECT id, seq, entity, entity_id, op, payload, attempts, last_error, created_at, dead_at IS NOT NULL, dead_at "
     "IS NULL AND next_attempt_at <= ?, next_attempt_at FROM outbox ORDER BY seq ASC, id ASC",
     "the pass's read of the queue: what waits for what needs every row"},
    {"SELECT id, entity, entity_id, op, CASE WHEN op = 'update' THEN payload ELSE '' END, attempts, last_error FROM "
     "outbox WHERE dead_at IS NULL AND (entity, entity_id) IN (SELECT entity, entity_id FROM outbox WHERE op = "
     "'update' AND dead_at IS NULL) ORDER BY entity, entity_id, seq ASC, id ASC",
     "the redundant updates' read: no index on op"},
    {"SELECT COUNT(*) > ? FROM (SELECT 1 FROM outbox LIMIT ?)", "stops at its limit, one batch of rows"},
    {"SELECT sale_id FROM dropped_sale_copies", "the dropped copies, read whole for the pass"},
    {"SELECT sale_id FROM own_order_sales", "the till's own order sales, read whole for the pass"},
};

// 20,000 queued rows, as a till whose backend hung for a while holds them:
// most wait out their postponement, a few hundred are due, a few hundred
// creates had no direct upload. A pass over them, then a second one with
// the backend answering, runs every statement of the drain's paths.
TEST_F(QueryPlansTest, NoStatementOfTheDrainScansALargeTable) {
  insert_product("p1");
  auto c = connect();
  const std::string later = util::to_rfc3339(util::now() + std::chrono::minutes(30));
  const std::string payload = sale_payload("x").dump();
  ASSERT_TRUE(c.execute_with(
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 19600) "
                   "INSERT INTO outbox (entity, entity_id, op, payload, seq, attempts, last_error, next_attempt_at, "
                   "created_at) SELECT 'sale', 'held-' || i, 'create', replace(?, '\"x\"', '\"held-' || i || '\"'), "
                   "i, 1, 'Network', ?, ? FROM n",
                   payload, later, util::to_rfc3339(util::now()))
                  .has_value());
  for (int i = 0; i < 300; ++i) {
    const std::string id = fmt::format("due-{}", i);
    insert_sale(id);
    queue_row("sale", id, "create", sale_payload(id));
  }
  for (int i = 0; i < 100; ++i) {
    const std::string id = fmt::format("c{}", i);
    queue_row("customer", id, "create", {{"id", id}, {"name", "Ana"}}, util::now() + std::chrono::seconds(30));
    note_create_without_direct_attempt(id);
  }
  ASSERT_EQ(outbox_count(), 20'000);

  db::testing::record_prepared_sql(true);
  ASSERT_TRUE(drain().has_value());
  ASSERT_TRUE(drain().has_value());
  db::testing::record_prepared_sql(false);
  EXPECT_LT(outbox_count(), 20'000);

  std::vector<std::string> faults;
  std::size_t looked_at = 0;
  const std::string file = c.file_name();
  for (const auto& [recorded_file, sql] : db::testing::prepared_sql()) {
    if (recorded_file != file || kWholeReadsAllowed.contains(sql)) continue;
    ++looked_at;
    for (const std::string& detail : support::large_scans(c, sql, kLargeTables)) faults.push_back(detail + "  <-  " + sql);
  }
  EXPECT_GT(looked_at, 0u);
  std::string listed;
  for (const std::string& fault : faults) listed += "\n  " + fault;
  EXPECT_TRUE(faults.empty()) << faults.size() << " full scan(s) of large tables:" << listed;
}

}  // namespace
}  // namespace belmo::outbox::test
