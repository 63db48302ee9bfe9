/*
 * Pins the queue position up to which sales may be sent as a batch. Short specs become rows,
 * batch_bound looks for the smallest position among the rows that hold sales back, and
 * is_sale_batch_candidate then compares a sale with that bound. No bound means that no row holds
 * the sales back.
 */
#include "outbox/classify.hpp"
#include "outbox/cleanup.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace belmo::outbox {
namespace {

struct Spec {
  std::int64_t seq;
  std::int64_t id;
  std::string entity;
  std::string op;
  bool dead = false;
};

std::vector<OutboxRow> rows_of(const std::vector<Spec>& specs) {
  std::vector<OutboxRow> rows;
  for (const auto& s : specs) {
    OutboxRow row;
    row.seq = s.seq;
    row.id = s.id;
    row.entity = s.entity;
    // Entity and id together form the entity id, such as sale-10, so rows with different ids do
    // not share an entity.
    row.entity_id = s.entity + "-" + std::to_string(s.id);
    row.op = s.op;
    row.dead = s.dead;
    rows.push_back(row);
  }
  return rows;
}

TEST(BatchBound, SmallestPositionOfTheRowsThatHoldSalesBack) {
  struct Case {
    const char* name;
    std::vector<Spec> rows;
    std::optional<QueuePosition> bound;
  };
  // A live row counts unless it is a sale create; a dead row counts when it creates something
  // other than a sale. With seq 3 shared by ids 9 and 2, the bound is {3, 2}, although {5, 1}
  // comes first in the list.
  const std::vector<Case> cases = {
      {"a product create between two sales",
       {{1, 10, "sale", "create"}, {2, 11, "product", "create"}, {3, 12, "sale", "create"}},
       QueuePosition{2, 11}},
      {"a dead update does not count", {{1, 5, "product", "update", true}, {2, 6, "sale", "create"}}, std::nullopt},
      {"a dead create counts", {{1, 5, "product", "create", true}, {2, 6, "sale", "create"}}, QueuePosition{1, 5}},
      {"only sale creates, live or dead",
       {{1, 1, "sale", "create"}, {2, 2, "sale", "create", true}, {3, 3, "sale", "create"}},
       std::nullopt},
      {"a sale void is a change of another kind", {{1, 1, "sale", "create"}, {2, 2, "sale", "delete"}},
       QueuePosition{2, 2}},
      {"seq first, then id, whatever the order met",
       {{5, 1, "product", "update"}, {3, 9, "zone", "create"}, {3, 2, "zone", "update"}, {4, 0, "order", "create"}},
       QueuePosition{3, 2}},
      {"a dead delete does not count", {{1, 1, "customer", "delete", true}, {2, 2, "sale", "create"}}, std::nullopt},
      {"empty queue", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(batch_bound(rows_of(c.rows)), c.bound) << c.name;
}

TEST(BatchBound, OnlySaleCreatesAheadOfTheBoundMayBeBatched) {
  const auto rows = rows_of({{1, 10, "sale", "create"}, {2, 11, "product", "create"}, {3, 12, "sale", "create"}});
  const auto bound = batch_bound(rows);
  // The product create at {2, 11} is the bound: the sale at {1, 10} lies ahead of it, the one at
  // {3, 12} behind.
  EXPECT_TRUE(is_sale_batch_candidate(rows[0], bound));
  EXPECT_FALSE(is_sale_batch_candidate(rows[2], bound));

  const auto unbounded = rows_of({{1, 5, "product", "update", true}, {2, 6, "sale", "create"}});
  EXPECT_TRUE(is_sale_batch_candidate(unbounded[1], batch_bound(unbounded)));
}

}  // namespace
}  // namespace belmo::outbox
