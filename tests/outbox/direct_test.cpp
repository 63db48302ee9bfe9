/*
 * Checks the rules that decide whether a queued change may be sent at once or has to stay in the
 * outbox. The first tests feed hand-made rows and JSON payloads to functions that work out what a
 * payload refers to, which stock it touches and which other row it must wait for. The registry
 * tests cover the claim on an entity and id that a ticket holds while it is armed. The fixture
 * tests put both together on a database queue: a decision reads the rows, claims the entity and
 * returns a ticket, or returns nothing and leaves the row queued. The registry is shared by the
 * whole process, so a claim left behind by one test could disturb another.
 */
#include "outbox/direct.hpp"

#include "db/write_gate.hpp"
#include "http/business_identity.hpp"
#include "outbox/direct_outcome.hpp"
#include "outbox/outbox_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace belmo::outbox {
namespace {

using test::OutboxTest;

OutboxRow row(std::int64_t id, std::string entity, std::string entity_id, std::string op, bool dead = false,
              std::string payload = "{}") {
  OutboxRow r;
  r.id = id;
  // The sequence copies the id, so the id alone sets a row's age: in the cases below row 1 is
  // older than the subject, row 10, and row 20 is younger.
  r.seq = id;
  r.entity = std::move(entity);
  r.entity_id = std::move(entity_id);
  r.op = std::move(op);
  r.payload = std::move(payload);
  r.dead = dead;
  return r;
}

// ---- references ----

struct RefCase {
  const char* name;
  const char* entity;
  const char* op;
  const char* payload;
  // Compared as a whole vector, so the order counts: entity first, then id. The recipe payload
  // names its product before its ingredient, yet the ingredient is expected first.
  std::vector<EntityRef> expected;
};

TEST(PayloadReferences, ReadsTheKeysOfEachEntityKind) {
  // Badly shaped input must give an empty list, not an error: text that is not JSON, an object
  // where an array belongs, and ids that are empty, numeric, null or absent. The operation counts
  // as well, since the same kind of payload yields references on a create and none on a delete or
  // a finish.
  const std::vector<RefCase> cases = {
      {"sale items, sorted and unique", "sale", "create",
       R"({"items":[{"productId":"p2"},{"productId":"p1"},{"productId":"p2"}]})",
       {{"product", "p1"}, {"product", "p2"}}},
      {"order items and table", "order", "update", R"({"items":[{"productId":"p1"}],"details":{"tableId":"t1"}})",
       {{"product", "p1"}, {"table", "t1"}}},
      {"order with an empty table id", "order", "create", R"({"items":[],"details":{"tableId":""}})", {}},
      {"table's zone", "table", "create", R"({"zoneId":"z1"})", {{"zone", "z1"}}},
      {"recipe", "recipe", "update", R"({"productId":"p1","components":[{"ingredientId":"i1"},{"ingredientId":7}]})",
       {{"ingredient", "i1"}, {"product", "p1"}}},
      {"stock movement", "stock_movement", "create", R"({"movements":[{"ingredientId":"i2"}]})",
       {{"ingredient", "i2"}}},
      {"items as an object", "sale", "create", R"({"items":{"productId":"p1"}})", {}},
      {"empty and numeric product ids", "sale", "create", R"({"items":[{"productId":""},{"productId":3},{}]})", {}},
      {"delete names nothing", "table", "delete", R"({"zoneId":"z1"})", {}},
      {"finish names nothing", "order", "finish", R"({"items":[{"productId":"p1"}]})", {}},
      {"not JSON", "table", "create", "t-17", {}},
      {"an entity without references", "product", "create", R"({"zoneId":"z1"})", {}},
      {"a product's category", "product", "create", R"({"category":"c1"})", {{"category", "c1"}}},
      {"an order's customer", "order", "create", R"({"items":[],"details":{},"customerId":"cu1"})",
       {{"customer", "cu1"}}},
      {"an expense's supplier and entries", "expense", "create",
       R"({"supplierId":"s1","inventoryEntries":[{"ingredientId":"i1"}]})", {{"ingredient", "i1"}, {"supplier", "s1"}}},
      {"an expense without a supplier", "expense", "create", R"({"supplierId":null,"inventoryEntries":[]})", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(payload_references(c.entity, c.op, c.payload), c.expected) << c.name;
  }
}

// ---- queue index ----

TEST(QueueIndexWaits, OlderRowsOfTheEntityAndLiveCreatesOfReferencesHoldARowBack) {
  struct Case {
    const char* name;
    std::vector<OutboxRow> queue;
    OutboxRow subject;
    // No value means that nothing holds the subject back.
    std::optional<WaitReason> expected;
  };
  const OutboxRow update = row(10, "product", "p1", "update");
  const OutboxRow table = row(10, "table", "t1", "create", false, R"({"zoneId":"z1"})");
  // Same payload as the create above, so a different answer for the two can come only from the
  // operation.
  const OutboxRow table_delete = row(10, "table", "t1", "delete", false, R"({"zoneId":"z1"})");
  // Death of a row is judged differently by relation. A dead create still holds later rows of its
  // own entity, while a dead update lets them pass. For a referenced entity a live create holds
  // and a dead one does not.
  const std::vector<Case> cases = {
      {"older live update", {row(1, "product", "p1", "update"), update}, update, WaitReason::same_entity("update")},
      {"older live delete", {row(1, "product", "p1", "delete"), update}, update, WaitReason::same_entity("delete")},
      {"older dead update is passed over", {row(1, "product", "p1", "update", true), update}, update, std::nullopt},
      {"older dead create holds", {row(1, "product", "p1", "create", true), update}, update,
       WaitReason::same_entity("create")},
      {"younger rows do not hold", {update, row(20, "product", "p1", "create")}, update, std::nullopt},
      {"live create of the zone", {row(1, "zone", "z1", "create"), table}, table, WaitReason::reference("zone", "z1")},
      {"dead create of the zone does not", {row(1, "zone", "z1", "create", true), table}, table, std::nullopt},
      {"update of the zone does not", {row(1, "zone", "z1", "update"), table}, table, std::nullopt},
      {"a delete ignores references", {row(1, "zone", "z1", "create"), table_delete}, table_delete, std::nullopt},
  };
  for (const auto& c : cases) {
    // The subject is part of the indexed queue too, so these cases also show that a row does not
    // wait for itself.
    EXPECT_EQ(find_wait_reason(build_queue_index(c.queue), c.subject), c.expected) << c.name;
  }
}

// Two rows that move one ingredient's stock keep the till's order when one
// of them counts it; movements alone, or of other ingredients, do not wait.
TEST(QueueIndexWaits, ARowWaitsForAnOlderRowOfTheSameStockWhenACountIsAmongThem) {
  // The body is pasted between the array's brackets, so it may hold several movements joined by
  // commas, as the case with a shared batch does.
  const auto movement = [](std::int64_t id, const char* batch, const char* body, bool dead = false) {
    return row(id, "stock_movement", batch, "create", dead, std::string(R"({"movements":[)") + body + "]}");
  };
  // The number in setTo is what makes this movement a count. With setTo null, as in the last case
  // of the table, the movement is treated as an entry and holds nothing back.
  const char* count_i1 = R"({"id":"m1","ingredientId":"i1","type":"ADJUST","setTo":52})";
  const char* entry_i1 = R"({"id":"m2","ingredientId":"i1","type":"IN","quantity":5})";
  const char* entry_i2 = R"({"id":"m3","ingredientId":"i2","type":"IN","quantity":5})";
  const OutboxRow entry = movement(10, "b-entry", entry_i1);
  const OutboxRow count = movement(10, "b-count", count_i1);
  // An expense touches stock through its inventoryEntries, so it takes part in the same ordering
  // as stock movements although its entity is another one.
  const OutboxRow expense = row(10, "expense", "e1", "create", false, R"({"inventoryEntries":[{"ingredientId":"i1"}]})");
  struct Case {
    const char* name;
    std::vector<OutboxRow> queue;
    OutboxRow subject;
    std::optional<WaitReason> expected;
  };
  // The wait falls on the oldest row that conflicts, which need not be the oldest row that shares
  // the ingredient. In the case with two older rows, b1 and the subject are both entries of i1 and
  // do not conflict, so the reason names b2, the count.
  const std::vector<Case> cases = {
      {"an entry behind a count", {movement(1, "b1", count_i1), entry}, entry, WaitReason::stock_order("stock_movement", "b1")},
      {"a count behind an entry", {movement(1, "b1", entry_i1), count}, count, WaitReason::stock_order("stock_movement", "b1")},
      {"a count behind an expense's purchase", {row(1, "expense", "e0", "create", false,
                                                    R"({"inventoryEntries":[{"ingredientId":"i1"}]})"),
                                                count},
       count, WaitReason::stock_order("expense", "e0")},
      {"an expense's purchase behind a count", {movement(1, "b1", count_i1), expense}, expense,
       WaitReason::stock_order("stock_movement", "b1")},
      {"the oldest of two is waited for", {movement(1, "b1", entry_i1), movement(2, "b2", count_i1), entry}, entry,
       WaitReason::stock_order("stock_movement", "b2")},
      {"a batch sharing its counted ingredient", {movement(1, "b1", (std::string(entry_i2) + "," + entry_i1).c_str()), count},
       count, WaitReason::stock_order("stock_movement", "b1")},
      {"two entries", {movement(1, "b1", entry_i1), entry}, entry, std::nullopt},
      {"a count of another ingredient", {movement(1, "b1", R"({"id":"m4","ingredientId":"i2","setTo":3})"), entry},
       entry, std::nullopt},
      {"a dead count", {movement(1, "b1", count_i1, true), entry}, entry, std::nullopt},
      {"a younger count", {entry, movement(20, "b2", count_i1)}, entry, std::nullopt},
      {"a count with no figure is an entry", {movement(1, "b1", R"({"id":"m5","ingredientId":"i1","setTo":null})"), entry},
       entry, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_wait_reason(build_queue_index(c.queue), c.subject), c.expected) << c.name;
  }
  // Ingredient i1 occurs twice, as an entry of 5 and as a count of 52, and comes out once with its
  // flag true: one count is enough to mark the ingredient. i2 is only entered, so its flag stays
  // false.
  EXPECT_EQ(stock_touches("stock_movement", "create",
                          std::string(R"({"movements":[)") + entry_i1 + "," + entry_i2 + "," + count_i1 + "]}"),
            (std::vector<StockTouch>{{"i1", true}, {"i2", false}}));
  // The payload holds a valid count in both of these checks, so the empty results come from the
  // operation here and from the entity in the next one.
  EXPECT_TRUE(stock_touches("stock_movement", "delete", R"({"movements":[{"ingredientId":"i1","setTo":1}]})").empty());
  EXPECT_TRUE(stock_touches("sale", "create", R"({"movements":[{"ingredientId":"i1","setTo":1}]})").empty());
}

TEST(QueueIndexWaits, DebugFormAndIgnoredCreate) {
  EXPECT_EQ(wait_reason_debug(WaitReason::same_entity("create")), R"(SameEntity { op: "create" })");
  // The quote inside the id has to come out escaped, or the printed form could not be told from
  // one where the id ends early.
  EXPECT_EQ(wait_reason_debug(WaitReason::reference("zone", "z\"1")), R"(Reference { entity: "zone", id: "z\"1" })");
  EXPECT_EQ(wait_reason_debug(WaitReason::stock_order("stock_movement", "b1")),
            R"(StockOrder { entity: "stock_movement", id: "b1" })");

  const QueueIndex index = build_queue_index({row(3, "sale", "s1", "create"), row(4, "sale", "s2", "create", true)});
  EXPECT_TRUE(has_live_create(index, "sale", "s1"));
  // The position left out is that of row 3 itself, whose sequence and id are both 3. This lets a
  // create ask whether another create is queued without finding its own row.
  EXPECT_FALSE(has_live_create(index, "sale", "s1", QueuePosition{3, 3}));
  EXPECT_FALSE(has_live_create(index, "sale", "s2"));
  EXPECT_FALSE(has_live_create(index, "sale", "absent"));
}

// ---- registry ----

TEST(DirectRegistry, OneTicketPerEntityReleasedExactlyOnce) {
  auto first = try_claim_entity("product", "reg-1", "update", 1);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->armed);
  EXPECT_TRUE(direct_attempt_in_flight("product", "reg-1"));
  // The claim is keyed by entity and id. Another operation and another row number do not make it a
  // different claim, so this one is refused.
  EXPECT_FALSE(try_claim_entity("product", "reg-1", "delete", 2).has_value());
  EXPECT_TRUE(try_claim_entity("product", "reg-2", "update", 3).has_value());  // released on the spot

  // Moving hands the duty to release over to the new ticket and disarms the old one; if both
  // stayed armed, the pair would be released twice.
  DirectAttempt moved = std::move(*first);
  EXPECT_FALSE(first->armed);
  first.reset();  // the moved-from ticket releases nothing
  EXPECT_EQ(testing::registry_count("product", "reg-1"), 1u);

  // The first call releases the pair and disarms the ticket, which is why the second does nothing.
  // An armed ticket for a pair that is not held would trip the assertion tested at the end.
  direct_attempt_guard_drop(moved);
  direct_attempt_guard_drop(moved);
  EXPECT_FALSE(direct_attempt_in_flight("product", "reg-1"));
  EXPECT_EQ(testing::registry_count("product", "reg-1"), 0u);

  // A later holder is not disturbed by a stale ticket going away.
  auto later = try_claim_entity("product", "reg-1", "update", 4);
  ASSERT_TRUE(later.has_value());
  { DirectAttempt stale = std::move(moved); }
  EXPECT_TRUE(direct_attempt_in_flight("product", "reg-1"));
  // Destroying the ticket is enough to release the claim; no explicit drop is needed.
  later.reset();
  EXPECT_FALSE(direct_attempt_in_flight("product", "reg-1"));
}

TEST(DirectRegistry, RacingClaimsGiveOneWinnerAtATime) {
  std::atomic<int> holders{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (auto ticket = try_claim_entity("sale", "race", "create", 1)) {
          // The counter goes up after the claim is won and down before the ticket is destroyed at
          // the end of the if. A previous value other than zero therefore means that two threads
          // held the same pair at once.
          if (holders.fetch_add(1) != 0) overlap = true;
          holders.fetch_sub(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_FALSE(direct_attempt_in_flight("sale", "race"));
}

// ---- decisions against the queue ----

class DirectDecisionTest : public OutboxTest {
 protected:
  // Joins both streams, so the checks do not depend on which of them a message was written to.
  std::string console() { return output().out() + output().err(); }
};

TEST_F(DirectDecisionTest, SelectAndCollectRelatedRows) {
  const auto zone = queue_row("zone", "z1", "create", {{"name", "Patio"}});
  const auto table = queue_row("table", "t1", "create", {{"zoneId", "z1"}});
  const auto self = queue_row("table", "t1", "update", {{"zoneId", "t1"}});  // refers to itself
  queue_row("zone", "z2", "create", {{"name", "Salón"}});
  const auto missing = queue_row("product", "p9", "create", {{"name", "Té"}});

  auto c = connect();
  auto own = select_entity_rows(c, "table", "t1");
  ASSERT_TRUE(own.has_value());
  ASSERT_EQ(own->size(), 2u);
  EXPECT_EQ((*own)[0].id, table);
  EXPECT_EQ((*own)[1].id, self);

  // The zone is not passed in: it is found through the zoneId in the table's own queued payload,
  // while p9 comes from the extra references. Zone z2 is linked to nothing here and stays out. The
  // table is also passed as a reference, yet its rows appear once, and the result follows queue
  // order.
  auto related = collect_related_rows(c, "table", "t1", {{"product", "p9"}, {"table", "t1"}});
  ASSERT_TRUE(related.has_value());
  std::vector<std::int64_t> ids;
  for (const auto& r : *related) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{zone, table, self, missing}));
}

TEST_F(DirectDecisionTest, UpdateDecisions) {
  // Send: the ticket is armed and holds the registry until it is released.
  const auto lone = queue_row("customer", "c1", "update", {{"name", "Ana"}});
  auto ticket = decide_direct_update(lone, "customer", "c1", "update", "{}");
  ASSERT_TRUE(ticket.has_value());
  EXPECT_TRUE(ticket->armed);
  EXPECT_FALSE(ticket->sent);
  EXPECT_EQ(ticket->row_id, lone);
  // Drops what has been printed so far, so that the empty console below speaks for the refused
  // second attempt alone.
  output().clear();
  // A second attempt while the first is in flight: none, without a line.
  EXPECT_FALSE(decide_direct_update(lone, "customer", "c1", "update", "{}").has_value());
  EXPECT_EQ(console(), "");
  ticket.reset();
  EXPECT_EQ(testing::registry_count("customer", "c1"), 0u);

  struct Case {
    const char* name;
    std::function<std::int64_t()> setup;  // queues rows, gives the row to decide on
    const char* entity;
    // The word expected in the logged line, which tells the reasons for a refusal apart; the
    // return value is empty for all of them.
    const char* decision;
  };
  const std::vector<Case> cases = {
      {"superseded by a newer update",
       [&] {
         const auto older = queue_row("product", "p1", "update", {{"price", 1}});
         queue_row("product", "p1", "update", {{"price", 2}});
         return older;
       },
       "product", "Superseded"},
      {"its create is still queued",
       [&] {
         queue_row("zone", "z5", "create", {{"name", "Patio"}});
         return queue_row("zone", "z5", "update", {{"name", "Terraza"}});
       },
       "zone", "Blocked"},
      {"row gone", [&] { return std::int64_t{987654}; }, "category", "Gone"},
      {"row dead",
       [&] {
         const auto id = queue_row("category", "k2", "update", {{"name", "x"}});
         // A dead row is reported with the same word as the id that was never queued: in neither
         // case is there a live row to send.
         exec("UPDATE outbox SET dead_at = '2027-01-01T00:00:00+00:00' WHERE id = " + std::to_string(id));
         return id;
       },
       "category", "Gone"},
  };
  for (const auto& c : cases) {
    // The queue is not emptied between cases, so a setup must not add rows that would change the
    // decision of a later case. It runs before the output is cleared, which keeps its own messages
    // out of the check.
    const std::int64_t id = c.setup();
    const std::string entity_id = c.entity == std::string("product") ? "p1"
                                  : c.entity == std::string("zone")  ? "z5"
                                                                     : "k2";
    output().clear();
    EXPECT_FALSE(decide_direct_update(id, c.entity, entity_id, "update", "{}").has_value()) << c.name;
    EXPECT_NE(console().find(fmt::format("Outbox #{} (update {}): sin intento directo ({}), queda para el drenaje",
                                               id, c.entity, c.decision)),
              std::string::npos)
        << c.name << ": " << console();
    // A refusal must not leave the entity claimed, or later attempts on it would be turned away as
    // already in flight.
    EXPECT_FALSE(direct_attempt_in_flight(c.entity, entity_id)) << c.name;
  }
}

TEST_F(DirectDecisionTest, WithoutRowIdTheChangeIsQueuedReadyNow) {
  clock();
  // With no row id there is nothing queued to send, so the call stores the payload as a new row
  // and gives no ticket; the row is left for a drain.
  EXPECT_FALSE(decide_direct_update(std::nullopt, "company", "co-1", "update", R"({"name":"Bar"})").has_value());
  const auto rows = outbox_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].row.entity, "company");
  EXPECT_EQ(rows[0].row.payload, R"({"name":"Bar"})");
  EXPECT_EQ(rows[0].next_attempt_at, util::to_rfc3339(util::now()));
}

TEST_F(DirectDecisionTest, NoAttemptWithoutSessionOrForAnotherBusiness) {
  const auto id = queue_row("product", "p1", "update", {{"price", 1}});
  queue_row("sale", "s1", "create", sale_payload("s1"));
  {
    // Sets the business the work started from for this block alone. It differs from the open one,
    // so the calls inside must refuse even though there is a session.
    runtime::TaskLocal<std::optional<std::string>>::Guard origin(http::kOriginBusiness,
                                                                 std::optional<std::string>("biz-0"));
    output().clear();
    EXPECT_FALSE(decide_direct_update(id, "product", "p1", "update", "{}").has_value());
    EXPECT_NE(console().find(fmt::format(
                  "Outbox #{}: update product (p1) se lanzó con otro negocio abierto; queda en la cola de su negocio", id)),
              std::string::npos);
    // The answer is true, not an error, so a caller that obeys it simply leaves the sale in the
    // queue.
    EXPECT_TRUE(should_wait_in_queue("sale", "s1", "create"));
    EXPECT_NE(console().find(
                  "Outbox: create sale (s1) se lanzó con otro negocio abierto; queda en la cola de su negocio"),
              std::string::npos);
    EXPECT_FALSE(begin_direct_create("sale", "s1", "create").has_value());
  }
  // The guard above has ended by now, so the refusals below come from the missing session. They
  // are silent, unlike those for another business.
  http::clear_user();
  output().clear();
  EXPECT_FALSE(decide_direct_update(id, "product", "p1", "update", "{}").has_value());
  EXPECT_TRUE(should_wait_in_queue("sale", "s1", "create"));
  EXPECT_FALSE(begin_direct_create("sale", "s1", "create").has_value());
  EXPECT_EQ(console(), "");
  EXPECT_EQ(testing::registry_size(), 0u);
}

TEST_F(DirectDecisionTest, CreateWaitsBehindTheCreateOfItsZone) {
  queue_row("zone", "z1", "create", {{"name", "Patio"}});
  const auto table = queue_row("table", "t1", "create", {{"zoneId", "z1"}});
  EXPECT_TRUE(should_wait_in_queue("table", "t1", "create"));
  EXPECT_FALSE(begin_direct_create("table", "t1", "create").has_value());
  // The refused create must not keep its claim, otherwise the retry after the zone's row is gone
  // would fail as well.
  EXPECT_FALSE(direct_attempt_in_flight("table", "t1"));

  // Stands for the zone's create having been settled. The table's own create is still queued and
  // does not hold itself back.
  exec("DELETE FROM outbox WHERE entity = 'zone'");
  EXPECT_FALSE(should_wait_in_queue("table", "t1", "create"));
  auto ticket = begin_direct_create("table", "t1", "create");
  ASSERT_TRUE(ticket.has_value());
  EXPECT_EQ(ticket->row_id, table);
  EXPECT_TRUE(direct_attempt_in_flight("table", "t1"));
}

// A direct create and a drain pass racing on one sale: whichever claims the
// sale first sends it and settles the row; the other sees it in flight or
// already gone, so the sale goes out exactly once.
TEST_F(DirectDecisionTest, DirectCreateAndDrainSendOneSaleOnce) {
  constexpr int kSales = 25;
  for (int i = 0; i < kSales; ++i) queue_row("sale", "race-" + std::to_string(i), "create", sale_payload("x"));
  // Built at its final size because atomics can be neither copied nor moved; the counters start at
  // zero.
  std::vector<std::atomic<int>> sent(kSales);

  auto settle = [&](const std::string& id) { exec("DELETE FROM outbox WHERE entity_id = '" + id + "'"); };
  std::thread direct([&] {
    for (int i = 0; i < kSales; ++i) {
      const std::string id = "race-" + std::to_string(i);
      // The ticket lives until the end of this block, so the row is deleted while the sale is
      // still claimed. Released earlier, the claim could pass to the drain while the row was still
      // there, and the sale would be sent twice.
      if (auto ticket = begin_direct_create("sale", id, "create")) {
        sent[i].fetch_add(1);
        settle(id);
      }
    }
  });
  std::thread drain([&] {
    auto c = connect();
    for (int i = 0; i < kSales; ++i) {
      const std::string id = "race-" + std::to_string(i);
      auto claim = try_claim_entity("sale", id, "create", 0);
      // Skipping without a retry loses no sale, because the holder of the claim either sends it or
      // has found its row already settled.
      if (!claim) continue;  // a direct attempt is sending it: postponed
      // Read after the claim, not before: the direct thread may have sent the sale and deleted its
      // row in between, and an earlier read would still show it.
      auto rows = select_entity_rows(c, "sale", id);
      if (rows && !rows->empty()) {  // the listed row is re-read before sending
        sent[i].fetch_add(1);
        settle(id);
      }
    }
  });
  direct.join();
  drain.join();
  for (int i = 0; i < kSales; ++i) EXPECT_EQ(sent[i].load(), 1) << "sale " << i;
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_EQ(testing::registry_size(), 0u);

  // A create whose row the drain already settled is not sent again.
  EXPECT_FALSE(begin_direct_create("sale", "race-0", "create").has_value());
}


// Another thread holds the write gate of the file while the steps run; it
// gives its turn back when they are done, or as soon as anyone waits for it
// (and notes that someone did).
class GateHeldElsewhere {
 public:
  // Returns once the other thread has its turn at the gate, so the steps that follow are sure to
  // run while the gate is taken.
  explicit GateHeldElsewhere(db::Connection connection) : connection_(std::move(connection)) {
    std::promise<void> held;
    holder_ = std::thread([this, &held] {
      // Held until the thread's function returns, so leaving the loop below is what frees the
      // gate.
      db::detail::GateTurn turn = connection_.write_turn();
      held.set_value();
      std::unique_lock lock(mutex_);
      while (!done_) {
        // Yielding to a waiting writer turns a step that needs the gate into a failed check
        // instead of a test that hangs.
        if (db::waiting_writers(connection_) > 0) {
          waited_ = true;
          break;
        }
        // The wait lets go of the mutex, so finish() can set the flag. The timeout is short
        // because a writer arriving at the gate does not signal this condition; it has to be
        // polled for.
        changed_.wait_for(lock, std::chrono::milliseconds(1));
      }
    });
    held.get_future().wait();
  }
  ~GateHeldElsewhere() { finish(); }

  // Whether anyone waited for the turn before now.
  bool finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    // Joining only when joinable allows a second call, since the destructor calls finish() again
    // after a test has done so. Once the thread has ended, its result can be read without the
    // lock.
    if (holder_.joinable()) holder_.join();
    return waited_;
  }

 private:
  db::Connection connection_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  bool waited_ = false;
  std::thread holder_;
};

// The steps of a sale's upload that only read the queue (whether the create
// may go, whether anything waits behind it once settled) take no turn at the
// write gate: the sale recorded meanwhile would wait for them.
TEST_F(DirectDecisionTest, TheUploadsReadingStepsDoNotWaitForTheWriteGate) {
  queue_row("sale", "s1", "create", sale_payload("x"));
  // Declared outside the block so that it outlives the held gate: the second half of the test uses
  // the same ticket.
  std::optional<DirectAttempt> ticket;
  {
    GateHeldElsewhere gate(connect());
    ticket = begin_direct_create("sale", "s1", "create");
    ASSERT_TRUE(ticket.has_value());
    // Nothing waits behind the sale yet, so this call must find that out by reading and skip the
    // write, which would need the gate.
    bring_forward_waiting_rows(*ticket);
    EXPECT_FALSE(gate.finish()) << "a reading step waited at the gate";
  }
  // Something waiting behind the sale is still brought forward (that write
  // takes its turn).
  const auto later = queue_row("sale", "s1", "update", {{"note", "b"}});
  // A date this far off cannot be reached by waiting, so an earlier time afterwards shows that the
  // row was moved.
  exec("UPDATE outbox SET next_attempt_at = '2999-01-01T00:00:00+00:00' WHERE id = " + std::to_string(later));
  bring_forward_waiting_rows(*ticket);
  auto c = connect();
  // The comparison is between texts. The untouched '2999-01-01...' is longer than its prefix
  // '2999' and so not less than it, which gives 0; a time in an earlier year, such as one starting
  // with 2027, gives 1.
  auto moved = c.query_one("SELECT next_attempt_at < '2999' FROM outbox WHERE id = ?",
                           [](const db::Row& r) { return r.int64(0); }, later);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, 1);
}

// The tests' build keeps assert(): a ticket released for a pair that no
// ticket holds (the registry's at-most-one-ticket invariant broken) stops the
// program there, where the shipped build releases nothing and goes on.
TEST(DirectRegistryDeathTest, AReleaseOfAPairNoTicketHoldsStopsTheTestsBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "built without assertions (BELMO_ASSERTIONS=OFF)";
#else
  // This style runs the test binary afresh for the dying statement instead of going on from a
  // plain fork, which matters in a program whose other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The ticket is armed by hand for a pair that was never claimed. Its destructor at the end of
  // the block tries to release that pair, and the assertion's message must appear on the error
  // stream.
  EXPECT_DEATH(
      {
        DirectAttempt forged;
        forged.entity = "product";
        forged.entity_id = "held-by-nobody";
        forged.armed = true;
      },
      "Assertion");
#endif
}

}  // namespace
}  // namespace belmo::outbox
