// The kardex writer, the manual batch's upload against the fake backend and
// the prune, on the business "biz-1" of the outbox fixture with ingredients
// stored by hand.
#include "outbox/outbox_fixture.hpp"

#include "db/stock_ledger.hpp"
#include "modules/sales/stock_effects.hpp"
#include "modules/stock_movements/kardex.hpp"
#include "modules/stock_movements/listing.hpp"
#include "modules/stock_movements/manual_movements.hpp"
#include "outbox/direct.hpp"
#include "outbox/drain.hpp"
#include "scope/scoped_passes.hpp"
#include "util/uuid.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace belmo::stock_movements {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;

// Holds the helpers the kardex tests share. They work on the fixture's `db_`, mostly on the
// ingredient "i1", and go through `apply_stock_movement`, so a test can compare the returned
// result, the kardex rows and the stored stock.
class KardexTest : public outbox::test::OutboxConnectionTest {
 protected:
  // REPLACE lets a test call this again to put the same ingredient back to a known stock. A failed
  // ASSERT leaves this helper only; the calling test carries on.
  void ingredient(const std::string& id, double stock) {
    ASSERT_TRUE(db_.execute_with("INSERT OR REPLACE INTO ingredients (id, name, stock) VALUES (?, 'Harina', ?)", id,
                                 stock));
  }
  // Gives -999 when no stock can be read, so a missing ingredient fails a comparison instead of
  // passing for a stock of 0.
  double stock(const std::string& id) {
    return db_.query_one("SELECT stock FROM ingredients WHERE id = ?", [](const db::Row& r) { return r.real(0); }, id)
        .value_or(-999);
  }
  std::int64_t kardex_rows() { return scalar("SELECT COUNT(*) FROM stock_movements"); }
  // The quantity is signed text and the type is In whatever the sign: "-2" with type In still
  // lowers the stock by 2 in the sale case below.
  static KardexMovement movement(std::string quantity, std::optional<std::string> ref_type = std::nullopt,
                                 std::optional<std::string> ref_id = std::nullopt) {
    return {std::nullopt, std::nullopt, "i1", std::move(quantity), std::move(ref_type), std::move(ref_id),
            std::nullopt, KardexType::In};
  }
  // Gives true when the movements are applied or were already there by row id, false when the
  // marker's event was applied before, and an error when the write fails.
  std::expected<bool, http::CommandError> apply(const MovementOrigin& origin, std::vector<KardexMovement> movements,
                                                std::optional<AppliedEventMarker> marker = std::nullopt,
                                                std::optional<CountContext> count = std::nullopt) {
    return apply_stock_movement(db_, origin, movements, marker, count, std::chrono::milliseconds(0));
  }
};

TEST_F(KardexTest, TheOriginDerivesTheRowIdAndAnIdAppliedTwiceMovesTheStockOnce) {
  // One origin with one movement, and the row expected from it. `change` is signed, so the
  // expected stock is 10 plus it.
  struct Case {
    MovementOrigin origin;
    KardexMovement movement;
    const char* id;  // "" for a fresh UUID
    std::optional<std::string> ref_type;
    std::optional<std::string> ref_id;
    double change;  // of one application
  };
  // Sales, purchases and voids build the id and the reference from the origin's own id;
  // OtherOrigin takes both from the movement. A negative purchase quantity gets the "rev_pur_"
  // prefix, so it does not collide with the purchase's own row for the same ingredient. The spaces
  // in " -2 " check that the sign is found after trimming.
  const std::vector<Case> cases = {
      {SaleOrigin{"s1"}, movement("-2"), "sale_s1_i1", "sale", "s1", -2},
      {PurchaseOrigin{"e1"}, movement("2"), "pur_e1_i1", "purchase", "e1", 2},
      {PurchaseOrigin{"e1"}, movement(" -2 "), "rev_pur_e1_i1", "purchase", "e1", -2},
      {SaleVoidOrigin{"s9"}, movement("1.5"), "void_s9_i1", "sale_void", "s9", 1.5},
      {OtherOrigin{}, movement("3", "manual", "u1"), "adj_u1_i1", "manual", "u1", 3},
      {OtherOrigin{}, movement("3", "transfer"), "", "transfer", std::nullopt, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Two purchase cases share the origin "e1", and the row counts below are exact, so each case
    // starts with an empty kardex and a stock of 10.
    exec("DELETE FROM stock_movements");
    ingredient("i1", 10);
    ASSERT_EQ(apply(c.origin, {c.movement}), true);
    ASSERT_EQ(apply(c.origin, {c.movement}), true) << "a repeat still succeeds";
    // The outer `value()` unwraps the read of the column; a NULL reference stays an empty
    // optional, as the "transfer" case expects.
    auto rows = db_.query_all("SELECT id, ref_type, ref_id FROM stock_movements", [](const db::Row& r) {
      return std::tuple{r.text(0), r.get<std::optional<std::string>>(1).value(),
                        r.get<std::optional<std::string>>(2).value()};
    });
    ASSERT_TRUE(rows.has_value());
    // A derived id is the same on the second application, so one row stands and the stock moves
    // once: 10 - 2 = 8 for the sale, not 6.
    if (*c.id != '\0') {
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ(std::get<0>((*rows)[0]), c.id);
      EXPECT_DOUBLE_EQ(stock("i1"), 10 + c.change);
    } else {
      ASSERT_EQ(rows->size(), 2u) << "without a reference id every application is new";
      EXPECT_TRUE(util::is_uuid(std::get<0>((*rows)[0])));
      // Two fresh ids mean two movements: 10 + 2 * 3 = 16.
      EXPECT_DOUBLE_EQ(stock("i1"), 10 + 2 * c.change);
    }
    EXPECT_EQ(std::get<1>((*rows)[0]), c.ref_type);
    EXPECT_EQ(std::get<2>((*rows)[0]), c.ref_id);
  }
}

TEST_F(KardexTest, AnEventAppliesOnceAndAFailureLeavesNoTrace) {
  ingredient("i1", 10);
  // The event is stored beforehand, so the marker alone has to stop the movement; its reference
  // "m0" is new to the kardex.
  ASSERT_TRUE(db_.execute("INSERT INTO applied_events (event_id, seq, applied_at) VALUES ('ev-0', 1, 'x')"));
  EXPECT_EQ(apply(OtherOrigin{}, {movement("5", "manual", "m0")}, AppliedEventMarker{"ev-0", 1}), false);
  EXPECT_EQ(kardex_rows(), 0) << "nothing written, not even the row";

  EXPECT_EQ(apply(OtherOrigin{}, {movement("5", "manual", "m1")}, AppliedEventMarker{"ev-1", 7}), true);
  EXPECT_EQ(scalar("SELECT seq FROM applied_events WHERE event_id = 'ev-1'"), 7);
  // The same event with another reference, "m2". The row id would be new, so false can come only
  // from the event id, and the stock stays at 10 + 5 = 15.
  EXPECT_EQ(apply(OtherOrigin{}, {movement("5", "manual", "m2")}, AppliedEventMarker{"ev-1", 7}), false);
  EXPECT_EQ(kardex_rows(), 1);
  EXPECT_DOUBLE_EQ(stock("i1"), 15);

  // The valid movement "m4" goes first and the one on a missing ingredient second, so the failure
  // comes with work already done. That row, its stock change and the marker "ev-2" must all be
  // undone, which leaves the event free to be applied later.
  KardexMovement unknown = movement("1", "manual", "m3");
  unknown.ingredient_id = "ghost";
  EXPECT_EQ(apply(OtherOrigin{}, {movement("1", "manual", "m4"), unknown}, AppliedEventMarker{"ev-2", 8}).error(),
            http::CommandError::unknown());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM applied_events WHERE event_id = 'ev-2'"), 0);
  EXPECT_EQ(kardex_rows(), 1);
  EXPECT_DOUBLE_EQ(stock("i1"), 15);
  // The caller gets only the unknown error; the database's reason goes to the error log.
  EXPECT_THAT(output().err(), HasSubstr("FOREIGN KEY"));
}

TEST_F(KardexTest, ARemoteCountSetsTheServersStockAndReevaluatesTheLocalSales) {
  ingredient("i1", 3);
  // The one moment both sales are placed around and the count is given as taken at, so "after" and
  // "before" hold by a full hour whatever the clock does during the test.
  const util::Instant counted = util::now();
  // One sale after the count, one before it, both still queued for upload.
  for (const auto& [sale, at] : {std::pair{"after", counted + std::chrono::hours(1)},
                                 std::pair{"before", counted - std::chrono::hours(1)}}) {
    ASSERT_TRUE(db_.execute_with("INSERT INTO sales (id, created_at, destination) VALUES (?, ?, 'local')", sale,
                                 util::to_rfc3339(at)));
    // Each sale has taken 2 of "i1" here, so counting the wrong sale, or both, would change the
    // expected stock or the log line.
    ASSERT_TRUE(db_.execute_with("INSERT INTO sale_stock_effects (sale_id, lines, source, deducted_at) VALUES "
                                 "(?, '{\"i1\":2.0}', 'local', ?)",
                                 sale, util::to_rfc3339(at)));
    queue_row("sale", sale, "create", sale_payload(sale));
  }
  KardexMovement count = movement("7", "manual", "c1");
  count.set_to = 10;
  count.type = KardexType::Adjust;
  // The context carries the effective stock 12, which differs from the movement's `set_to` of 10.
  // The result starts from 12 and takes off the 2 of the sale made an hour after the count.
  ASSERT_EQ(apply(OtherOrigin{}, {count}, AppliedEventMarker{"ev-c", 3}, CountContext{12, counted, counted}), true);
  EXPECT_DOUBLE_EQ(stock("i1"), 10) << "the effective stock 12, less the later sale's 2";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_stock_effects WHERE sale_id = 'before' AND lines = '{\"i1\":2.0}'"), 1)
      << "the earlier sale is absorbed: the stock leaves it out, its lines wait for what the server skips";
  const auto lines = output().plain_lines(util::log::Stream::Out);
  EXPECT_THAT(lines, ::testing::Contains("[conteo] i1: fijado en Some(10.0); 1 venta(s) posteriores se vuelven a "
                                         "descontar (2), 1 anterior(es) sin subir quedan absorbidas"));
  // `plain_lines` gives the text without colour codes, so the colour is checked on the raw output.
  EXPECT_THAT(output().out(), HasSubstr("\x1b[36m[conteo]"));

  // Without a counted-at time the setTo itself is the stock and no sale is
  // looked at.
  count.ref_id = "c2";
  // The new reference "c2" gives this count its own row id; with "c1" it would be a repeat and
  // move nothing. The context still says 12, yet the stock becomes the `set_to` of 10.
  ASSERT_EQ(apply(OtherOrigin{}, {count}, std::nullopt, CountContext{12, std::nullopt, counted}), true);
  EXPECT_DOUBLE_EQ(stock("i1"), 10);
}

// The text must read back as the same number: 0.1 + 0.2 keeps its 17 digits, very small and very
// large values are written out in full, and negative zero loses its sign.
TEST_F(KardexTest, MovementTextsAreExactWithoutExponent) {
  const std::vector<std::pair<double, const char*>> cases = {
      {2, "2"}, {2.5, "2.5"}, {-3, "-3"}, {-0.0, "0"}, {0.0000004, "0.0000004"}, {1e21, "1000000000000000000000"},
      {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(movement_quantity_text(value), text) << value;
}

TEST_F(KardexTest, ThePruneDropsRowsOlderThanSixtyDaysAndLeavesTheStock) {
  ingredient("i1", 5);
  const auto at = [](int days) { return util::to_rfc3339(util::now() - std::chrono::hours(24 * days)); };
  // 61 and 59 days stand a day either side of the limit, so the time the test takes cannot move a
  // row across it.
  ASSERT_TRUE(db_.execute_with("INSERT INTO stock_movements (id, ingredient_id, type, quantity, created_at) VALUES "
                               "('old', 'i1', 'IN', '1', ?), ('recent', 'i1', 'IN', '1', ?)",
                               at(61), at(59)));
  // Only the kardex hook is set, so this runs the prune through the maintenance cycle; the direct
  // call further down covers it alone.
  scope::run_maintenance_cycle({.prune_old_stock_movements = &prune_kardex});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_movements WHERE id = 'recent'"), 1);
  EXPECT_EQ(kardex_rows(), 1);
  EXPECT_DOUBLE_EQ(stock("i1"), 5);
  EXPECT_THAT(output().plain_lines(util::log::Stream::Out),
              ::testing::Contains("Poda del kardex local: 1 movimiento(s) anteriores a 60 días"));
  // Without clearing, the first prune's message would still be in the output and the check below
  // would fail.
  output().clear();
  prune_kardex();
  EXPECT_THAT(output().out(), ::testing::Not(HasSubstr("Poda"))) << "nothing went, nothing said";
}

// However old, the rows a restating of the stock still reads stay: the
// count that governs it, every row after it and the rows the server has not
// placed. What stands before the count, or moves an ingredient no count
// governs, goes.
TEST_F(KardexTest, ThePruneKeepsTheRowsTheStockIsStillDerivedFrom) {
  ingredient("i1", 24);
  ingredient("i2", 1);
  const std::string old = util::to_rfc3339(util::now() - std::chrono::hours(24 * 200));
  // The rows are all equally old, so only their place decides. For "i1" the count at seq 2 gives
  // 20, "after" adds 3, "unplaced" adds 2 and the sale "s-after" takes 1, which makes 24. "before"
  // and "s-before", at seq 1, are already covered by the count.
  ASSERT_TRUE(db_.execute_with(
      "INSERT INTO stock_movements (id, ingredient_id, type, quantity, created_at, seq, local_order, set_to, "
      "effective_stock) VALUES "
      "('before', 'i1', 'IN', '5', ?1, 1, 1, NULL, NULL), ('count', 'i1', 'ADJUST', '15', ?1, 2, 2, 20, 20), "
      "('after', 'i1', 'IN', '3', ?1, 3, 3, NULL, NULL), ('unplaced', 'i1', 'IN', '2', ?1, NULL, 9, NULL, NULL), "
      "('free', 'i2', 'IN', '1', ?1, 1, 4, NULL, NULL)",
      old));
  ASSERT_TRUE(db_.execute_with(
      "INSERT INTO sale_stock_effects (sale_id, lines, source, deducted_at, seq, local_order, occurred_at) VALUES "
      "('s-before', '{\"i1\":4}', 'local', ?1, 1, 5, ?1), ('s-after', '{\"i1\":1}', 'local', ?1, 4, 6, ?1)",
      old));
  prune_kardex();
  auto pruned = sales::prune_stock_effects(db_, util::now());
  ASSERT_TRUE(pruned) << pruned.error().text();
  EXPECT_EQ(*pruned, 1);
  // A failed read comes back as a single entry with the error in parentheses, so the comparison
  // fails and shows the cause.
  auto ids = [&](std::string_view sql) {
    auto read = db_.query_all(sql, [](const db::Row& r) { return r.text(0); });
    return read ? *read : std::vector<std::string>{"(" + read.error().text() + ")"};
  };
  EXPECT_EQ(ids("SELECT id FROM stock_movements ORDER BY id"),
            (std::vector<std::string>{"after", "count", "unplaced"}));
  EXPECT_EQ(ids("SELECT sale_id FROM sale_stock_effects"), (std::vector<std::string>{"s-after"}));
  // Derives the stock again from the rows left. Had a prune dropped one that still matters, the
  // result would no longer be 24: without "unplaced", for example, it would be 22.
  ASSERT_TRUE(db::stock::restate(db_, "i1"));
  EXPECT_DOUBLE_EQ(stock("i1"), 24) << "the count, what came after it and the sale after it";
}

// ---- the batch's upload ----

class MovementUploadTest : public KardexTest {
 protected:
  void SetUp() override {
    KardexTest::SetUp();
    ingredient("i1", 0);
  }
  // Records an entry of 2 for "i1" and gives the batch to push. The checks are EXPECT because
  // ASSERT cannot be used in a function that returns a value; on failure the caller gets an empty
  // batch.
  ManualBatch record_one() {
    records::ManualMovementInput input{"i1", records::MovementType::In, 2.0, std::nullopt, std::nullopt, std::nullopt};
    auto batch = record_manual_movements(db_, {input});
    EXPECT_TRUE(batch.has_value() && batch->has_value());
    return batch && *batch ? **batch : ManualBatch{};
  }
  std::size_t posts() { return backend_.count("POST", "inventory/movements"); }
};

TEST_F(MovementUploadTest, RepliesSettleTheBatchRow) {
  // `script` sets the backend's next reply, `row_stays` says whether the outbox row outlives the
  // push, and `dead` whether a row that stays is marked dead.
  struct Case {
    const char* name;
    std::function<void()> script;
    bool row_stays;
    bool dead;
  };
  // An empty 2xx, a reply without a result and a 409 without a code all count as delivered and
  // remove the row. A 2xx body that is not JSON settles nothing, so the row stays alive; a 404
  // keeps it but marks it dead.
  const std::vector<Case> cases = {
      {"served", [] {}, false, false},
      {"no result", [&] { backend_.script("POST", "inventory/movements").json({{"ok", true}}).once(); }, false, false},
      {"empty 2xx", [&] { backend_.script("POST", "inventory/movements").status(200).body("").once(); }, false, false},
      {"not JSON", [&] { backend_.script("POST", "inventory/movements").status(200).body("oops", "text/plain").once(); },
       true, false},
      {"409 without code", [&] { backend_.script("POST", "inventory/movements").status(409).once(); }, false, false},
      {"404", [&] { backend_.script("POST", "inventory/movements").status(404).once(); }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The "not JSON" and 404 cases can leave a row behind, which would upset the next case's
    // count.
    exec("DELETE FROM outbox");
    // The backend's count runs on across the cases, so each one checks for exactly one more
    // request.
    const std::size_t before = posts();
    const ManualBatch batch = record_one();
    ASSERT_TRUE(batch.queued);
    c.script();
    push_stock_movement(batch.batch_id, batch.movements);
    EXPECT_EQ(posts(), before + 1);
    const auto rows = outbox_rows();
    ASSERT_EQ(rows.size(), c.row_stays ? 1u : 0u);
    if (c.row_stays) {
      EXPECT_EQ(rows[0].dead_at.has_value(), c.dead);
      if (!c.dead) {
        EXPECT_EQ(rows[0].row.attempts, 0) << "left to the drain as it was";
      }
    }
    // Whatever the reply, the in-flight mark must be gone after the push, or a later drain would
    // keep passing the batch over.
    EXPECT_FALSE(outbox::direct_attempt_in_flight("stock_movement", batch.batch_id));
  }
}

TEST_F(MovementUploadTest, ABatchNamingAQueuedIngredientCreateWaits) {
  // The batch moves "i1", whose own create is still queued. Nothing is sent, and both rows stay:
  // the create and the batch.
  queue_row("ingredient", "i1", "create", {{"id", "i1"}, {"name", "Harina"}});
  const ManualBatch batch = record_one();
  push_stock_movement(batch.batch_id, batch.movements);
  EXPECT_EQ(posts(), 0u);
  EXPECT_EQ(outbox_count(), 2);
}

TEST_F(MovementUploadTest, ADrainPassDuringThePushSendsNothingMore) {
  // The slow reply keeps the push in flight long enough for a drain pass to run beside it.
  backend_.script("*", "inventory/movements").delay(std::chrono::milliseconds(400)).once();
  const ManualBatch batch = record_one();
  std::thread push([&] { push_stock_movement(batch.batch_id, batch.movements); });
  // Waits until the request has reached the backend; without this the drain could run before the
  // push had started, and the overlap would not be tested.
  ASSERT_TRUE(backend_.wait_for("POST", "inventory/movements", 1));
  ASSERT_TRUE(outbox::drain().has_value());  // the row is due, but its create is in flight
  // Joined before the checks, so the reply has been handled and the row removed when they read the
  // counts.
  push.join();
  EXPECT_EQ(posts(), 1u);
  EXPECT_EQ(outbox_count(), 0);
  // A second pass, with nothing in flight, shows that the row is really settled and not just
  // skipped.
  ASSERT_TRUE(outbox::drain().has_value());
  EXPECT_EQ(posts(), 1u);
}

TEST_F(MovementUploadTest, WhileRemoteChangesAreAppliedNothingIsQueued) {
  // The movement is still written to the kardex and the batch returned; only the outbox row is
  // left out, and `queued` tells the caller there is nothing to push.
  auto batch = outbox::with_outbox_suppressed([&] {
    records::ManualMovementInput input{"i1", records::MovementType::In, 1.0, std::nullopt, std::nullopt, std::nullopt};
    return record_manual_movements(db_, {input});
  });
  ASSERT_TRUE(batch.has_value() && batch->has_value());
  EXPECT_FALSE((*batch)->queued);
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_EQ(kardex_rows(), 1);
}

TEST_F(MovementUploadTest, AFailedQueueRowRollsTheMovementsBack) {
  // The trigger makes just the outbox insert fail. The movement and its stock change must go with
  // it, or the stock would hold a movement that is never uploaded.
  exec("CREATE TRIGGER refuse_row BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'no'); END");
  records::ManualMovementInput input{"i1", records::MovementType::In, 1.0, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(record_manual_movements(db_, {input}).error(), http::CommandError::unknown());
  EXPECT_EQ(kardex_rows(), 0);
  EXPECT_DOUBLE_EQ(stock("i1"), 0);
}

}  // namespace
}  // namespace belmo::stock_movements
