/*
 * Checks the decisions about which queued rows can be dropped, held back or used as the batch
 * bound. They work on a list of rows and a given time, so the queue is built in memory and no
 * database is needed. Most results are row ids, which queue_of numbers from 1 in the order of the
 * specs.
 */
#include "outbox/cleanup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace belmo::outbox {
namespace {

using namespace std::chrono_literals;

// A fixed time makes the ages exact, whatever the real clock says.
const util::Instant kNow = util::Instant(std::chrono::seconds(1'800'000'000));

// The defaults describe a live row that is ten minutes old and was not attempted, so a spec names
// just what differs. Fields are filled in order: to set an age, the payload before it must be
// written too.
struct RowSpec {
  std::string entity;
  std::string entity_id;
  std::string op;
  std::string payload = "{}";
  std::chrono::seconds age = 600s;
  std::int64_t attempts = 0;
  bool dead = false;
  std::optional<std::string> last_error = std::nullopt;
};

std::vector<OutboxRow> queue_of(const std::vector<RowSpec>& specs) {
  std::vector<OutboxRow> rows;
  std::int64_t n = 0;
  for (const auto& s : specs) {
    ++n;
    OutboxRow row;
    // Id and seq are both the place in the list, so an expected {1, 2, 3} reads as the first three
    // specs.
    row.id = n;
    row.seq = n;
    row.entity = s.entity;
    row.entity_id = s.entity_id;
    row.op = s.op;
    row.payload = s.payload;
    row.attempts = s.attempts;
    row.dead = s.dead;
    row.last_error = s.last_error;
    row.created_at = kNow - s.age;
    rows.push_back(row);
  }
  return rows;
}

struct DiscardCase {
  const char* name;
  std::vector<RowSpec> queue;
  std::vector<std::int64_t> discarded;
};

TEST(CleanupTest, UnsentCreateDeleteRuns) {
  // A create is dropped when it is old enough, was not attempted and is not referred to by another
  // row. Ten minutes are enough, 30 seconds are not. The delete itself stays queued, and so does a
  // create that follows it, as the zone case shows.
  const std::vector<DiscardCase> cases = {
      {"created, updated twice and deleted long ago: all but the delete",
       {{"product", "p1", "create"}, {"product", "p1", "update"}, {"product", "p1", "update"}, {"product", "p1", "delete"}},
       {1, 2, 3}},
      {"created 30 s ago: kept",
       {{"product", "p1", "create", "{}", 30s}, {"product", "p1", "update"}, {"product", "p1", "delete"}},
       {}},
      {"create already attempted: the server may have it, kept",
       {{"product", "p1", "create", "{}", 600s, 1, false, "Network"}, {"product", "p1", "delete"}},
       {}},
      {"referenced by a recipe: kept",
       {{"product", "p1", "create"},
        {"recipe", "r1", "create", R"({"productId":"p1","ingredientId":"i1"})"},
        {"product", "p1", "delete"}},
       {}},
      {"zone created, deleted, created again: only the first create",
       {{"zone", "z1", "create"}, {"zone", "z1", "delete"}, {"zone", "z1", "create"}},
       {1}},
      {"dead charged-elsewhere order sale, then its void: the void only",
       {{"sale", "order-7", "create", "{}", 600s, 1, true, "ORDER_ALREADY_CHARGED: cobrada"}, {"sale", "order-7", "delete"}},
       {2}},
      {"live sale then its void: nothing",
       {{"sale", "s1", "create"}, {"sale", "s1", "delete"}},
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unsent_create_delete_rows(queue_of(c.queue), kNow), c.discarded) << c.name;
  }
}

TEST(CleanupTest, DroppedCopyVoidsAreTheVoidsOfDroppedSales) {
  // Row 2 voids a sale that was not dropped, and row 3 is a create of the dropped one, so just row
  // 1 is returned.
  const auto queue = queue_of({{"sale", "order-1", "delete"}, {"sale", "s2", "delete"}, {"sale", "order-1", "create"}});
  EXPECT_EQ(dropped_copy_voids(queue, {"order-1"}), std::vector<std::int64_t>{1});
}

TEST(CleanupTest, OrderSalesAreNeverForeignAgainstAnEmptyListAndAreHeldBack) {
  const auto queue = queue_of({{"sale", "order-1", "create"}, {"sale", "order-2", "create"}, {"sale", "s3", "create"}});
  // An empty list of known orders yields no foreign sales, so a list that has not been filled does
  // not condemn every order sale.
  EXPECT_TRUE(foreign_order_sales(queue, {}).empty());
  // Sale s3 is missing from the list as well, yet it is not reported, because it is no order sale.
  const auto foreign = foreign_order_sales(queue, {"order-1"});
  ASSERT_EQ(foreign.size(), 1u);
  EXPECT_EQ(foreign[0].entity_id, "order-2");

  // Passing false takes the two order sales out and leaves s3; passing true lets the three rows
  // through.
  const auto held = hold_back_order_sales(queue, false);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].entity_id, "s3");
  EXPECT_EQ(hold_back_order_sales(queue, true).size(), 3u);
}

TEST(CleanupTest, BatchBoundIsTheFirstLiveChangeOrDeadCreateOfAnotherEntity) {
  EXPECT_EQ(batch_bound(queue_of({{"sale", "s1", "create"},
                                  {"product", "p1", "update", "{}", 600s, 1, true},
                                  {"sale", "s2", "create"}})),
            std::nullopt);
  // The dead create at position 2 sets the bound ahead of the live zone update at 3, while the
  // dead update above sets none.
  EXPECT_EQ(batch_bound(queue_of({{"sale", "s1", "create"},
                                  {"product", "p1", "create", "{}", 600s, 1, true},
                                  {"zone", "z1", "update"}})),
            (QueuePosition{2, 2}));
}

}  // namespace
}  // namespace belmo::outbox
