// A row still in its head start that waits for another queued row is due once
// that row is settled: the other rows of its entity and, after a create, the
// rows that name the record or move stock as it did. What waits for nothing, what a failure set a
// time for, and what a dead row still holds back keep their times.

#include "outbox/direct.hpp"
#include "outbox/row_waits.hpp"

#include "outbox_fixture.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace belmo::outbox::test {
namespace {

using HeadStartReleaseTest = OutboxTest;

std::string text_now() { return util::to_rfc3339(util::now()); }

TEST_F(HeadStartReleaseTest, RowsHeldOnlyByTheirHeadStartAreDueOnceWhatTheyWaitForIsSettled) {
  struct Waiting {
    const char* entity;
    const char* id;
    const char* op;
    nlohmann::json payload;
    bool failed_before;  // a failure set its time
    bool due;
  };
  struct Case {
    const char* name;
    const char* entity;
    const char* id;
    const char* op;
    const char* settle_sql;  // "" leaves the row live (its attempt failed)
    std::vector<Waiting> waiting;
  };
  const char* gone = "DELETE FROM outbox WHERE id = {}";
  const char* dead = "UPDATE outbox SET dead_at = '2026-01-01T00:00:00+00:00' WHERE id = {}";
  const nlohmann::json movement_of_i1 = {{"movements", {{{"ingredientId", "i1"}, {"quantity", 1}}}}};
  const nlohmann::json movement_of_i2 = {{"movements", {{{"ingredientId", "i2"}, {"quantity", 1}}}}};
  const std::vector<Case> cases = {
      {"a create uploaded",
       "customer",
       "c1",
       "create",
       gone,
       {{"customer", "c1", "update", {{"name", "Ana María"}}, false, true},
        {"customer", "c1", "delete", "c1", true, false},
        {"customer", "c2", "update", {{"name", "Beto"}}, false, false}}},
      {"a create the rows name uploaded",
       "ingredient",
       "i1",
       "create",
       gone,
       {{"stock_movement", "m1", "create", movement_of_i1, false, true},
        {"stock_movement", "m2", "create", movement_of_i2, false, false}}},
      {"a count uploaded",
       "stock_movement",
       "b1",
       "create",
       gone,
       {{"expense", "e1", "create", {{"inventoryEntries", {{{"ingredientId", "i1"}, {"quantity", 5}}}}}, false, true},
        {"customer", "c1", "update", {{"name", "Ana María"}}, false, false}}},
      {"a count whose attempt failed",
       "stock_movement",
       "b1",
       "create",
       "",
       {{"expense", "e1", "create", {{"inventoryEntries", {{{"ingredientId", "i1"}, {"quantity", 5}}}}}, false, false}}},
      {"a create dead",
       "zone",
       "z1",
       "create",
       dead,
       {{"zone", "z1", "update", {{"name", "Patio"}}, false, false},
        {"table", "t1", "create", {{"name", "Mesa 1"}, {"zoneId", "z1"}}, false, true}}},
      {"an update dead", "customer", "c1", "update", dead, {{"customer", "c1", "delete", "c1", false, true}}},
      {"an attempt that failed",
       "customer",
       "c1",
       "create",
       "",
       {{"customer", "c1", "update", {{"name", "Ana María"}}, false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM outbox");
    const auto waited = queue_row(c.entity, c.id, c.op, {{"id", c.id}}, util::now() + HEAD_START);
    std::vector<std::int64_t> rows;
    for (const Waiting& w : c.waiting) {
      rows.push_back(queue_row(w.entity, w.id, w.op, w.payload, util::now() + HEAD_START));
      if (w.failed_before) {
        exec("UPDATE outbox SET attempts = 1, last_error = 'Network' WHERE id = " + std::to_string(rows.back()));
      }
    }
    auto ticket = try_claim_entity(c.entity, c.id, c.op, waited);
    ASSERT_TRUE(ticket.has_value());
    if (*c.settle_sql != '\0') exec(fmt::format(fmt::runtime(c.settle_sql), waited));
    direct_attempt_guard_drop(*ticket);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(std::string(c.waiting[i].entity) + " " + c.waiting[i].id + " " + c.waiting[i].op);
      const auto row = outbox_row(rows[i]);
      ASSERT_TRUE(row.has_value());
      if (c.waiting[i].due) {
        EXPECT_LE(row->next_attempt_at, text_now());
      } else {
        EXPECT_GT(row->next_attempt_at, text_now());
      }
    }
  }
}

}  // namespace
}  // namespace belmo::outbox::test
