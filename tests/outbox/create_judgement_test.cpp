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
#include <thread>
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

// What the pool's writer ran and read from its file while a count was on:
// the statements stepped and the pages it had to read, SQLite's cache
// misses.
class WriterCount {
 public:
  WriterCount() {
    auto writer = db::acquire_pooled_writer();
    EXPECT_TRUE(writer.has_value() && writer->is_writer());
    if (!writer || !writer->is_writer()) return;
    sqlite3* db = writer->connection().handle();
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &WriterCount::on_statement, this);
    int current = 0;
    int high = 0;
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &current, &high, 1);
  }
  // Ends the count: the statements and the pages read since it began.
  std::pair<int, int> take() {
    auto writer = db::acquire_pooled_writer();
    EXPECT_TRUE(writer.has_value() && writer->is_writer());
    if (!writer || !writer->is_writer()) return {-1, -1};
    sqlite3* db = writer->connection().handle();
    int misses = 0;
    int high = 0;
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &misses, &high, 0);
    sqlite3_trace_v2(db, 0, nullptr, nullptr);
    return {statements_, misses};
  }

 private:
  static int on_statement(unsigned, void* context, void*, void*) {
    ++static_cast<WriterCount*>(context)->statements_;
    return 0;
  }
  int statements_ = 0;
};

// A sale's push judges its create right after the sale's commit, which
// drops every reader's page cache. With the writer free the judgement runs
// there, in one statement, and reads no page: the writer's cache holds what
// the commit wrote. With the writer busy (on loan here, or its gate held by
// another thread) it goes to a reader at once and decides the same.
TEST_F(CreateJudgementTest, JudgesOnTheFreeWriterInOneStatementWithoutReadingAPage) {
  insert_product("p1");
  enum class Writer { Free, OnLoanHere, GateHeldElsewhere };
  struct Case {
    const char* name;
    Writer writer;
    int statements;  // run on the writer
  };
  for (const Case& c : {Case{"writer free", Writer::Free, 1}, Case{"writer on loan", Writer::OnLoanHere, 0},
                        Case{"gate held by another thread", Writer::GateHeldElsewhere, 0}}) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM outbox");
    std::int64_t row = 0;
    {
      // Queued as a sale is, on the writer.
      auto writer = db::acquire_pooled_writer();
      ASSERT_TRUE(writer.has_value() && writer->is_writer());
      auto id = enqueue(writer->connection(), {"sale", "s1", "create", sale_payload("s1").dump()}, {});
      ASSERT_TRUE(id.has_value() && id->has_value());
      row = **id;
    }
    WriterCount count;
    std::optional<db::PooledConnection> held;
    std::thread holder;
    std::atomic<bool> holding{false};
    std::atomic<bool> done{false};
    if (c.writer == Writer::OnLoanHere) {
      auto writer = db::acquire_pooled_writer();
      ASSERT_TRUE(writer.has_value());
      held.emplace(std::move(*writer));
    } else if (c.writer == Writer::GateHeldElsewhere) {
      holder = std::thread([&] {
        auto writer = db::acquire_pooled_writer();
        holding = true;
        while (!done) std::this_thread::yield();
      });
      ASSERT_TRUE(support::eventually([&] { return holding.load(); }));
    }
    auto ticket = begin_direct_create("sale", "s1", "create");
    done = true;
    if (holder.joinable()) holder.join();
    held.reset();
    ASSERT_TRUE(ticket.has_value());
    EXPECT_EQ(ticket->row_id, row);
    ticket.reset();
    const auto [statements, pages] = count.take();
    EXPECT_EQ(statements, c.statements);
    EXPECT_EQ(pages, 0);
  }
}

// The entity's own rows alone decide: its create waits behind an older row
// of the entity, live or dead, except a dead update, and is not sent once
// its own row is dead.
TEST_F(CreateJudgementTest, TheOlderRowsOfTheEntityAloneDecide) {
  insert_product("p1");
  struct Case {
    const char* name;
    const char* older_op;  // none: no older row
    bool older_dead;
    bool own_dead;
    bool sent;
  };
  for (const Case& c : {Case{"alone", nullptr, false, false, true},
                        Case{"behind a live update", "update", false, false, false},
                        Case{"behind a dead update", "update", true, false, true},
                        Case{"behind a dead delete", "delete", true, false, false},
                        Case{"own row dead", nullptr, false, true, false}}) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM outbox");
    if (c.older_op != nullptr) {
      const auto older = queue_row("sale", "s1", c.older_op, sale_payload("s1"));
      if (c.older_dead) exec("UPDATE outbox SET dead_at = '2026-01-01T00:00:00Z' WHERE id = " + std::to_string(older));
    }
    const auto own = queue_row("sale", "s1", "create", sale_payload("s1"));
    if (c.own_dead) exec("UPDATE outbox SET dead_at = '2026-01-01T00:00:00Z' WHERE id = " + std::to_string(own));
    auto ticket = begin_direct_create("sale", "s1", "create");
    EXPECT_EQ(ticket.has_value(), c.sent);
    if (ticket) {
      EXPECT_EQ(ticket->row_id, own);
    }
  }
}

}  // namespace
}  // namespace belmo::outbox::test
