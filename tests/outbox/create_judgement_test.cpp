// What judging a create asks of SQLite: a sale's push judges its create
// once per sale, so none of its statements may set up a sorter (an ORDER BY
// that no index serves builds a temporary b-tree on every run), whether the
// queue holds the entity's rows alone or other rows beside them.
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "outbox/direct.hpp"

#include "outbox_fixture.hpp"
#include "support/query_plans.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace belmo::outbox::test {
namespace {

using CreateJudgementTest = OutboxTest;

// The lines of the plan of `sql` on `connection` that build a temporary
// b-tree (a sorter, or a DISTINCT's), or a "no plan" line.
std::vector<std::string> temporary_trees(db::Connection& connection, const std::string& sql) {
  const support::QueryPlan plan = support::query_plan(connection, sql);
  if (!plan.failure.empty()) return {plan.failure};
  std::vector<std::string> found;
  for (const std::string& detail : plan.details) {
    if (detail.find("TEMP B-TREE") != std::string::npos) found.push_back(detail);
  }
  return found;
}

TEST_F(CreateJudgementTest, NoStatementOfTheJudgementSetsUpASorter) {
  insert_product("p1");
  struct Case {
    const char* name;
    bool others;  // another entity's row is queued too
  };
  for (const Case& c : {Case{"alone in the queue", false}, Case{"behind another entity's rows", true}}) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM outbox");
    if (c.others) queue_row("expense", "e1", "create", {{"amount", 10}});
    // Two rows of the entity: their order is the queue's, not the index's.
    const auto row = queue_row("sale", "s1", "create", sale_payload("s1"));
    db::close_pools();  // every statement below is prepared again, and recorded
    db::testing::record_prepared_sql(true);
    auto ticket = begin_direct_create("sale", "s1", "create");
    db::testing::record_prepared_sql(false);
    ASSERT_TRUE(ticket.has_value());
    EXPECT_EQ(ticket->row_id, row);
    ticket.reset();

    auto connection = connect();
    std::size_t looked_at = 0;
    std::string listed;
    for (const auto& [file, sql] : db::testing::prepared_sql()) {
      if (file != connection.file_name() || !sql.starts_with("SELECT")) continue;
      ++looked_at;
      for (const std::string& tree : temporary_trees(connection, sql)) listed += "\n  " + tree + "  <-  " + sql;
    }
    EXPECT_GT(looked_at, 0u);
    EXPECT_TRUE(listed.empty()) << "statements with a temporary b-tree:" << listed;
  }
}

// The entity's rows come back in queue order whatever order the index
// gives them: a row queued later with a smaller seq comes first.
TEST_F(CreateJudgementTest, TheEntitysRowsComeInQueueOrder) {
  insert_product("p1");
  const auto first = queue_row("sale", "s1", "create", sale_payload("s1"));
  const auto second = queue_row("sale", "s1", "update", sale_payload("s1"));
  exec("UPDATE outbox SET seq = (SELECT MIN(seq) FROM outbox) - 1 WHERE id = " + std::to_string(second));
  auto c = connect();
  auto rows = select_entity_rows(c, "sale", "s1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, second);
  EXPECT_EQ((*rows)[1].id, first);
  // The create now stands behind an older row of its own entity.
  EXPECT_TRUE(should_wait_in_queue("sale", "s1", "create"));
}

}  // namespace
}  // namespace belmo::outbox::test
