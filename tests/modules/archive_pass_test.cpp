// The archiving pass over the open business's two databases, with the zone
// fixed to America/Bogota (UTC-05:00 all year: the business day starts at
// 08:00 UTC) and the clock at 10:00 local on 2026-12-15.
#include "modules/history/archive_pass.hpp"
#include "support/compared_times.hpp"

#include "db/sales_database.hpp"
#include "outbox/outbox_fixture.hpp"
#include "support/settable_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace belmo::history {
namespace {

using std::chrono::days;

// Turns a time written as text into an instant. Text that doesn't parse records a failure and
// yields a default instant, so the calling test goes on to its own checks instead of reading an
// empty result.
util::Instant at(std::string_view text) {
  auto parsed = util::parse_rfc3339(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(util::Instant{});
}

// Counts matches that don't overlap, because the search resumes behind the last one: "aa" is found
// once in "aaa". The part must not be empty, or the position would stop advancing.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

// A sale to put into the hot database. The defaults make it active, not yet synced and worth 1000,
// so a test names just what differs. Tests fill it by position, as in {"d1", time, 1, true}, so
// the order of the fields matters.
struct HotSale {
  std::string id;
  std::string created_at;
  // Sales with 1 are the ones that count in a day's total; the tests use 0 and 2 for the two kinds
  // of void, which are archived but not counted.
  int status = 1;
  bool synced = false;
  int invoiced_hint = 0;
  int price = 1000;
};

// Gives the archiving tests both databases: the hot one through the base fixture's exec, scalar
// and connect, and the history one through the pool kept here. Tests fill the two sides, run the
// pass and then compare where the sales, their items, the queued rows and the day totals ended up.
class ArchivePassTest : public outbox::test::OutboxTest {
 protected:
  // The zone is set before the clock and the databases, so all that follows works with the same
  // local day. The sales database has to be initialised before its pool can be asked for.
  void SetUp() override {
    OutboxTest::SetUp();
    zone_.emplace("America/Bogota");
    clock(at("2026-12-15T15:00:00Z"));  // 10:00 local
    auto ready = db::init_sales_database();
    ASSERT_TRUE(ready.has_value()) << ready.error();
    auto pool = db::get_sales_pool();
    ASSERT_TRUE(pool.has_value()) << pool.error();
    history_ = *pool;
    // The items that hot() writes name this product.
    insert_product("p1");
    // Whatever the set-up printed is dropped, since the tests search the output and count lines in
    // it.
    output().clear();
  }
  // Undoes SetUp in reverse: the history pool is let go before the base fixture tears down, and
  // the zone stays in force until that is over.
  void TearDown() override {
    history_.reset();
    OutboxTest::TearDown();
    zone_.reset();
  }

  // Writes a sale and its single item straight into the hot tables, past the code that would queue
  // it. No total is given: the 1000 a default sale adds to its day comes from the item's unit
  // price and quantity 1. A failed ASSERT here leaves this helper, not the test that called it.
  void hot(const HotSale& s) {
    auto c = connect();
    auto sale = c.execute_with(
        "INSERT INTO sales (id, created_at, status, payment_method, destination, synced_at, invoiced_hint, "
        "created_at_utc) VALUES (?, ?, ?, 0, 'Mesa', ?, ?, ?)",
        s.id, s.created_at, s.status, s.synced ? std::optional<std::string>("2026-01-01T00:00:00+00:00") : std::nullopt,
        s.invoiced_hint, util::comparable_rfc3339(s.created_at));
    ASSERT_TRUE(sale.has_value()) << sale.error().text();
    auto item = c.execute_with(
        "INSERT INTO sale_items (id, product_id, product_name, product_unit_price, quantity, sale_id) "
        "VALUES (?, 'p1', 'Café', ?, 1, ?)",
        "item-" + s.id, s.price, s.id);
    ASSERT_TRUE(item.has_value()) << item.error().text();
  }

  // Runs raw SQL on the history database. The inserts the tests pass in give created_at alone,
  // without the comparable UTC form that hot() writes, so for such statements the support helper
  // runs afterwards on the same connection.
  void history_exec(const std::string& sql) {
    auto c = history_->acquire();
    ASSERT_TRUE(c.has_value());
    auto done = (*c)->execute(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().text();
    if (support::writes_creation_times(sql)) support::fill_compared_times(**c);
  }
  // Returns -1 when there is no connection or the query fails, a value that none of the expected
  // counts can equal. A failing query also reports its SQL.
  std::int64_t history_scalar(const std::string& sql) {
    auto c = history_->acquire();
    if (!c) return -1;
    auto v = (*c)->query_one(sql, [](const db::Row& r) { return r.int64(0); });
    if (!v) ADD_FAILURE() << sql << ": " << v.error().text();
    return v.value_or(-1);
  }
  // "total/count" of the day's row, "none" without one.
  std::string day_row(const std::string& day) {
    auto c = history_->acquire();
    if (!c) return "no connection";
    auto v = (*c)->query_optional(
        "SELECT total || '/' || sale_count FROM daily_totals WHERE business_day = ?",
        [](const db::Row& r) { return r.text(0); }, day);
    // A failed query reads as "none" too, just like a day without a row.
    return v && *v ? **v : std::string("none");
  }
  // Counts the queued creates of a sale in the hot database. Dead rows are included, as there is
  // no filter on dead_at.
  std::int64_t creates_of(const std::string& id) {
    return scalar("SELECT COUNT(*) FROM outbox WHERE entity = 'sale' AND op = 'create' AND entity_id = '" + id + "'");
  }
  // The default condition "1" is true for all rows, so a call without arguments counts the whole
  // table.
  std::int64_t hot_count(const std::string& where = "1") { return scalar("SELECT COUNT(*) FROM sales WHERE " + where); }

  // Optional, so that SetUp and TearDown decide when the zone starts and ends.
  std::optional<belmo::test::ScopedTimeZone> zone_;
  db::SharedPool history_;
};

// Runs one pass over sales that differ in age, status and what the server may know of them, and
// checks for each whether it moved and whether the pass queued a create first. A sale from before
// 08:00 UTC on the 15th is old.
TEST_F(ArchivePassTest, OldSalesAreQueuedWhenTheServerLacksThemThenMovedByBusinessDay) {
  struct Case {
    HotSale sale;
    bool stays_hot;
    // True just when the pass itself has to add the create row; the row this test queues by hand
    // for "dead" is not meant.
    bool queued_by_pass;
  };
  const std::vector<Case> cases = {
      {{"at-start", "2026-12-15T08:00:00+00:00"}, true, false},  // 03:00 local: current
      {{"early", "2026-12-15T07:59:00+00:00"}, false, true},     // 02:59 local: the 14th
      {{"unreadable", "ayer"}, true, false},                     // never old
      {{"no-offset", "2026-12-10T12:00:00", 1, true}, false, false},
      {{"voided", "2026-12-14T15:00:00+00:00", 0}, false, false},
      {{"voided-by-server", "2026-12-14T15:01:00+00:00", 2}, false, false},
      {{"dead", "2026-12-14T15:02:00+00:00"}, false, false},
      {{"synced", "2026-12-14T15:03:00+00:00", 1, true}, false, false},
      {{"order-77", "2026-12-14T15:04:00+00:00"}, false, false},  // another till's charge
      {{"order-88", "2026-12-14T15:05:00+00:00"}, false, true},   // this till's own
  };
  for (const auto& c : cases) hot(c.sale);
  // This row is the difference between order-88 and order-77. Neither is synced and both have an
  // "order-" id, but the one listed as this till's own is queued before it moves, while the other
  // moves without a create.
  exec("INSERT INTO own_order_sales (sale_id, created_at) VALUES ('order-88', '2026-12-14T15:05:00+00:00')");
  // A create that has given up, as dead_at is set. It still counts as queued, so the pass archives
  // the sale without adding a second create.
  exec("INSERT INTO outbox (entity, entity_id, op, payload, seq, attempts, next_attempt_at, created_at, dead_at) "
       "VALUES ('sale', 'dead', 'create', '{}', 1, 5, '2026-12-14T16:00:00+00:00', '2026-12-14T16:00:00+00:00', "
       "'2026-12-14T17:00:00+00:00')");

  ASSERT_TRUE(archive_old_sales().has_value()) << output().err();

  // A sale must end up in exactly one of the two databases: 1 hot and 0 in the history when it
  // stays, the reverse when it moves.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sale.id);
    EXPECT_EQ(hot_count("id = '" + c.sale.id + "'"), c.stays_hot ? 1 : 0);
    EXPECT_EQ(history_scalar("SELECT COUNT(*) FROM sales WHERE id = '" + c.sale.id + "'"), c.stays_hot ? 0 : 1);
    // "dead" expects 1 because of the row queued above, the sales in queued_by_pass because of the
    // pass.
    EXPECT_EQ(creates_of(c.sale.id), c.queued_by_pass || c.sale.id == "dead" ? 1 : 0);
  }
  EXPECT_EQ(scalar("SELECT payload LIKE '%\"id\":\"early\"%' FROM outbox WHERE entity_id = 'early'"), 1);
  // The 14th counts its five active sales; the unreadable one went under today.
  EXPECT_EQ(day_row("2026-12-14"), "5000/5");
  // This is no-offset, which moved although its time has no offset and so names no certain day.
  // The sale dated "ayer" is not in here, since it stayed hot.
  EXPECT_EQ(day_row("2026-12-15"), "1000/1");
  EXPECT_EQ(history_scalar("SELECT COUNT(*) FROM daily_totals"), 2);
  // The pass prints the boundary it used, 03:00 local on the 15th written in UTC.
  EXPECT_NE(output().out().find("date_string 2026-12-15T08:00:00+00:00"), std::string::npos) << output().out();
  EXPECT_EQ(count_of(output().err(), "Venta no-offset con created_at ilegible ("), 1u) << output().err();
  EXPECT_NE(output().err().find("), se agrupa bajo 2026-12-15"), std::string::npos) << output().err();
  // The two are "early" and "order-88", the sales marked as queued by the pass.
  EXPECT_NE(output().err().find("Archivado: 2 venta(s) del día no estaban subidas ni encoladas — se encolaron antes "
                                "de archivar"),
            std::string::npos)
      << output().err();
}

// Fixes the edge of the business day: from 03:00 local on, the day has begun, and any earlier
// moment belongs to the day before. A millisecond before 08:00 UTC on the 15th therefore gives the
// start of the 14th.
TEST_F(ArchivePassTest, TheBusinessDayStartsAtThreeLocal) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2026-12-15T15:00:00Z", "2026-12-15T08:00:00Z"},  // 10:00 local
      {"2026-12-15T08:00:00Z", "2026-12-15T08:00:00Z"},  // the start itself
      {"2026-12-15T07:59:59.999Z", "2026-12-14T08:00:00Z"},
      {"2026-12-15T07:00:00Z", "2026-12-14T08:00:00Z"},  // 02:00 local: the day before
  };
  for (const auto& [now, start] : cases) EXPECT_EQ(business_day_start(at(now)), at(start)) << now;
}

// Repeats a pass that stopped between copying and deleting. Copies already in the history must
// take over the hint and the void from the hot rows without gaining a second set of items, and the
// day's total has to come from the history, because "kept" exists nowhere else.
TEST_F(ArchivePassTest, HistoryCopiesTakeTheHintAndTheVoidAndTheDayCountsWhatTheHistoryHolds) {
  // An earlier pass stopped after copying these (and "kept", already gone
  // from the hot table) without deleting them.
  history_exec(
      "INSERT INTO sales (id, created_at, payment_method, order_number, total, destination, status, invoiced_hint) "
      "VALUES ('kept', '2026-12-14T14:00:00+00:00', 0, '1', 700, 'Mesa', 1, 0), "
      "('hinted', '2026-12-14T14:01:00+00:00', 0, '1', 1000, 'Mesa', 1, 0), "
      "('voided-later', '2026-12-14T14:02:00+00:00', 0, '1', 1000, 'Mesa', 1, 0)");
  // These item ids differ from the "item-..." ids that hot() makes. If the pass copied the items
  // of an existing sale again, no key would clash and the count of items would grow.
  history_exec(
      "INSERT INTO sale_items (id, product_id, product_name, product_unit_price, total_price, quantity, sale_id) "
      "VALUES ('k1', 'p1', 'Café', 700, 700, 1, 'kept'), ('h1', 'p1', 'Café', 1000, 1000, 1, 'hinted'), "
      "('v1', 'p1', 'Café', 1000, 1000, 1, 'voided-later')");
  // The history copy has hint 0 and this hot row has 1, so the later check shows that the hint was
  // carried over to an existing copy.
  hot({"hinted", "2026-12-14T14:01:00+00:00", 1, true, 1});
  // Voided after it was copied: the history still says 1 until the pass brings the 0 across.
  hot({"voided-later", "2026-12-14T14:02:00+00:00", 0, true});
  hot({"new-hinted", "2026-12-14T14:03:00+00:00", 1, true, 1});
  hot({"plain", "2026-12-14T14:04:00+00:00", 1, true, 0});

  ASSERT_TRUE(archive_old_sales().has_value()) << output().err();

  EXPECT_EQ(history_scalar("SELECT COUNT(*) FROM sales WHERE invoiced_hint = 1 AND id IN ('hinted', 'new-hinted')"), 2);
  EXPECT_EQ(history_scalar("SELECT invoiced_hint FROM sales WHERE id = 'plain'"), 0);
  EXPECT_EQ(history_scalar("SELECT status FROM sales WHERE id = 'voided-later'"), 0);
  // Three items were there, and new-hinted and plain bring one each. Copying those of hinted and
  // voided-later again would make it 7.
  EXPECT_EQ(history_scalar("SELECT COUNT(*) FROM sale_items"), 5);  // copies kept their items
  // 700 + 1000 + 1000 + 1000 = 3700 over four sales.
  EXPECT_EQ(day_row("2026-12-14"), "3700/4");  // kept, hinted, new-hinted and plain; not the void
  EXPECT_EQ(hot_count(), 0);
}

// One pass moves at most 1000 sales, so 1500 need two. The day is split between the passes, and
// its row must show the full count after the second instead of just the last 500.
TEST_F(ArchivePassTest, ABacklogGoesOverTwoPassesNewestFirstAndTheDayCountsThemAll) {
  // Builds sales one second apart, from bulk-0001 at 14:00:01 to bulk-1500 at 14:25:00, so a
  // higher number means a newer sale. They have a synced_at, which is why none gets queued.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
       "INSERT INTO sales (id, created_at, status, payment_method, destination, synced_at) "
       "SELECT printf('bulk-%04d', i), printf('2026-12-13T14:%02d:%02d+00:00', i / 60, i % 60), 1, 0, 'Mesa', "
       "'2026-12-13T20:00:00+00:00' FROM n");
  // One item of price 1 per sale, so a day's total equals its number of sales.
  exec("INSERT INTO sale_items (id, product_id, product_name, product_unit_price, quantity, sale_id) "
       "SELECT 'item-' || id, 'p1', 'Café', 1, 1, id FROM sales");

  ASSERT_TRUE(archive_old_sales().has_value()) << output().err();
  EXPECT_EQ(hot_count(), 500);
  // The newest 1000 went first, bulk-0501 to bulk-1500. The ids are padded to four digits, so
  // comparing them as text gives the order of their numbers.
  EXPECT_EQ(hot_count("id > 'bulk-0500'"), 0);
  EXPECT_EQ(history_scalar("SELECT COUNT(*) FROM sales"), 1000);
  EXPECT_EQ(day_row("2026-12-13"), "1000/1000");

  ASSERT_TRUE(archive_old_sales().has_value()) << output().err();
  EXPECT_EQ(hot_count(), 0);
  EXPECT_EQ(history_scalar("SELECT COUNT(*) FROM sales"), 1500);
  // The row is counted anew from the history: 1000 from the first pass and 500 from this one.
  EXPECT_EQ(day_row("2026-12-13"), "1500/1500");
  EXPECT_EQ(outbox_count(), 0);
}

// Days are copied one after the other, oldest first, and hot rows are deleted after the copying. A
// day that fails therefore leaves the earlier days complete in the history and the whole hot table
// in place, ready for the next pass.
TEST_F(ArchivePassTest, AFailingDayStopsThePassAndTheNextPassCompletesItWithoutDuplicates) {
  for (int d = 1; d <= 5; ++d) {
    // Puts one synced sale on each day, from d1 on the 10th to d5 on the 14th.
    hot({"d" + std::to_string(d), "2026-12-1" + std::to_string(d - 1) + "T15:00:00+00:00", 1, true});
  }
  // Makes just the day of d3, the 12th, fail, with two good days before it and two after.
  history_exec("CREATE TRIGGER refuse_d3 BEFORE INSERT ON sales WHEN NEW.id = 'd3' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END");

  auto failed = archive_old_sales();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), http::CommandError::unknown());
  // d1 and d2 are in; d4 and d5 were not tried after the failure.
  EXPECT_EQ(history_scalar("SELECT COUNT(*) FROM sales"), 2);
  EXPECT_EQ(day_row("2026-12-10"), "1000/1");
  EXPECT_EQ(day_row("2026-12-11"), "1000/1");
  EXPECT_EQ(history_scalar("SELECT COUNT(*) FROM daily_totals"), 2);
  // Even d1 and d2 are still hot, although their days were copied.
  EXPECT_EQ(hot_count(), 5);

  history_exec("DROP TRIGGER refuse_d3");
  // This pass meets d1 and d2 in the history already. Five sales, five items and 1000/1 for each
  // day show that they were not doubled.
  ASSERT_TRUE(archive_old_sales().has_value()) << output().err();
  EXPECT_EQ(history_scalar("SELECT COUNT(*) FROM sales"), 5);
  EXPECT_EQ(history_scalar("SELECT COUNT(*) FROM sale_items"), 5);
  EXPECT_EQ(history_scalar("SELECT COUNT(*) FROM daily_totals WHERE total = 1000 AND sale_count = 1"), 5);
  EXPECT_EQ(hot_count(), 0);
}

// A sale may leave the hot table only when its create is queued. Until then it is kept in both
// databases, and a later pass tries again.
TEST_F(ArchivePassTest, ASaleThatCouldNotBeQueuedStaysHotUntilAPassQueuesIt) {
  hot({"refused", "2026-12-14T15:00:00+00:00"});
  hot({"fine", "2026-12-14T15:01:00+00:00"});
  // Refuses the outbox row of one sale, so the other one shows that the pass goes on.
  exec("CREATE TRIGGER refuse_queue BEFORE INSERT ON outbox WHEN NEW.entity_id = 'refused' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");

  // Failing to queue a single sale is reported on the error output but does not fail the pass.
  ASSERT_TRUE(archive_old_sales().has_value()) << output().err();
  EXPECT_NE(output().err().find("No se pudo encolar la venta refused al archivar: "), std::string::npos)
      << output().err();
  EXPECT_EQ(hot_count("id = 'refused'"), 1);
  EXPECT_EQ(hot_count("id = 'fine'"), 0);
  EXPECT_EQ(creates_of("fine"), 1);
  // Both were copied, the refused one as well; only its deletion from the hot table was held back.
  EXPECT_EQ(history_scalar("SELECT COUNT(*) FROM sales"), 2);
  EXPECT_EQ(day_row("2026-12-14"), "2000/2");

  exec("DROP TRIGGER refuse_queue");
  ASSERT_TRUE(archive_old_sales().has_value()) << output().err();
  EXPECT_EQ(creates_of("refused"), 1);
  // The second pass must not queue "fine" again.
  EXPECT_EQ(creates_of("fine"), 1);
  EXPECT_EQ(hot_count(), 0);
  // The total stays as it was, since the refused sale had been counted from its history copy in
  // the first pass.
  EXPECT_EQ(day_row("2026-12-14"), "2000/2");
}

// Without old sales, nothing is copied, queued or counted, but the pass still prunes old stock
// effects. An effect goes once its restoring or its deducting is too old, whichever comes first;
// the cases put a row on either side of both limits.
TEST_F(ArchivePassTest, WithNoOldSaleOnlyThePruneRuns) {
  const util::Instant now = util::now();
  auto ago = [&](int n) { return util::to_rfc3339(now - days(n)); };
  struct Effect {
    std::string id;
    int deducted_days_ago;
    std::optional<int> restored_days_ago;
    bool stays;
  };
  // Restored 61 days ago goes and 59 stays; deducted 181 days ago goes and 179 stays. The 181 row
  // was restored 59 days ago, so its age since the deduction alone removes it.
  const std::vector<Effect> effects = {
      {"restored-61", 100, 61, false},
      {"deducted-181", 181, 59, false},
      {"open-179", 179, std::nullopt, true},
      {"restored-59", 100, 59, true},
  };
  for (const auto& e : effects) {
    auto c = connect();
    auto done = c.execute_with(
        "INSERT INTO sale_stock_effects (sale_id, lines, source, deducted_at, restored_at) VALUES (?, '{}', 'local', "
        "?, ?)",
        e.id, ago(e.deducted_days_ago),
        e.restored_days_ago ? std::optional<std::string>(ago(*e.restored_days_ago)) : std::nullopt);
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }
  // 04:00 local, an hour into the current business day, so this sale is not old. It is unsynced
  // and still must not be queued.
  hot({"today", "2026-12-15T09:00:00+00:00"});

  ASSERT_TRUE(archive_old_sales().has_value()) << output().err();
  for (const auto& e : effects) {
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_stock_effects WHERE sale_id = '" + e.id + "'"), e.stays ? 1 : 0)
        << e.id;
  }
  EXPECT_NE(output().out().find("sale_stock_effects: 2 fila(s) vieja(s) podada(s)"), std::string::npos)
      << output().out();
  EXPECT_EQ(hot_count(), 1);
  EXPECT_EQ(outbox_count(), 0);
  // No day row is written when nothing was archived.
  EXPECT_EQ(history_scalar("SELECT COUNT(*) FROM daily_totals"), 0);
}

}  // namespace
}  // namespace belmo::history
