// The reconciliation of one business day and of the recent days, with the
// daily gate and the compaction that follows a clean pass.
#include "live/compaction.hpp"
#include "live/day_window.hpp"
#include "live/reconciliation.hpp"

#include "config/store.hpp"
#include "live_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <set>

namespace belmo::live::test {
namespace {

using http::CommandError;

// In the fixture's zone this day runs from 2026-06-19T08:00Z up to, but not including,
// 2026-06-20T08:00Z.
constexpr const char* kDay = "2026-06-19";  // yesterday's business day

// A set ignores the order of the ids but also hides repeats, so a test that cares about duplicates
// has to check the array's size as well.
std::set<std::string> ids_of(const nlohmann::json& body) {
  std::set<std::string> out;
  for (const auto& id : body["saleIds"]) out.insert(id.get<std::string>());
  return out;
}

class ReconcileDayTest : public LiveTest {
 protected:
  // The next reconciliation answered with `reply` instead of the server's
  // own comparison.
  void answer_once(const nlohmann::json& reply) { backend_.script("POST", "sales/reconcile").json(reply).once(); }
};

TEST_F(ReconcileDayTest, EmptyDayStillAsksAndRecordsTheAnswer) {
  set_day(kDay, "archived");
  ASSERT_TRUE(reconcile_day(kDay).has_value()) << output().err();
  const auto bodies = backend_.requests("POST", "sales/reconcile");
  ASSERT_EQ(bodies.size(), 1u);
  // The stored row has a total of 100, yet 0 is sent: the figure is counted from the sales, not
  // read from daily_totals. The body is compared as text, so the order of its fields matters too.
  EXPECT_EQ(bodies[0].body, R"({"businessDay":"2026-06-19","saleIds":[],"clientTotal":0})");
  EXPECT_EQ(day_column(kDay, "status"), "verified");
  EXPECT_EQ(day_column(kDay, "reconcile_attempts"), "1");
  EXPECT_EQ(day_column(kDay, "server_total"), "0");
  EXPECT_EQ(day_column(kDay, "last_reconcile_error"), "<null>");
  EXPECT_NE(output().out().find("Reconciliación 2026-06-19: cuadra (0 ventas, 0)"), std::string::npos);
}

TEST_F(ReconcileDayTest, EachSaleCountsOnceWithItsActiveCopyWhateverItsOffset) {
  set_day(kDay, "archived");
  // In both copies: the hot copy's items count.
  hot_sale("both", "2026-06-19T15:00:00+00:00", {{2, 100}});
  // Counts 2 × 100 = 200 from the hot copy; the history's 50 is ignored.
  history_sale("both", "2026-06-19T15:00:00+00:00", {{1, 50}});
  // Voided in the hot copy, active in the history: sent with the history's.
  hot_sale("half", "2026-06-19T16:00:00+00:00", {{1, 999}}, 0);
  // Counts the history's 30, not the voided copy's 999.
  history_sale("half", "2026-06-19T16:00:00+00:00", {{1, 30}});
  // Voided in every copy: neither sent nor counted.
  hot_sale("gone", "2026-06-19T17:00:00+00:00", {{1, 500}}, 2);
  // Status 2 in the hot table is no more active than status 0.
  history_sale("gone", "2026-06-19T17:00:00+00:00", {{1, 500}}, 0);
  // Written with other offsets: 03:30 local is in the day, 02:59 local the
  // day before, 03:00 local the next day.
  hot_sale("zulu", "2026-06-19T08:30:00Z", {{1, 7}});
  // 02:59 at -05:00 is 07:59Z, a minute before the window opens; the next sale falls at 08:00Z on
  // the 20th, its excluded end. Their large price would show in the total if either slipped in.
  hot_sale("early", "2026-06-19T02:59:00-05:00", {{1, 1000}});
  hot_sale("next", "2026-06-20T03:00:00-05:00", {{1, 1000}});

  ASSERT_TRUE(reconcile_day(kDay).has_value()) << output().err();
  const auto bodies = reconcile_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(ids_of(bodies[0]), (std::set<std::string>{"both", "half", "zulu"}));
  // "both" sits in two tables; the set above could not show it being sent twice.
  EXPECT_EQ(bodies[0]["saleIds"].size(), 3u);
  EXPECT_EQ(bodies[0]["clientTotal"], 200 + 30 + 7);
}

TEST_F(ReconcileDayTest, VoidsWhatTheServerVoidedAndQueuesOnlyWhatMayBeUploaded) {
  set_day(kDay, "archived");
  const std::string at = "2026-06-19T15:00:00+00:00";
  // Six active sales of 10 each. With the history's copy of "voided-here" the local side comes to
  // 7 sales and 70, the figures in the last log entry.
  for (const char* id : {"lost", "voided-there", "queued", "order-9", "order-7", "order-"}) hot_sale(id, at, {{1, 10}});
  // Voided here but kept active in the history: never created again.
  hot_sale("voided-here", at, {{1, 10}}, 0);
  history_sale("voided-here", at, {{1, 10}});
  queue_row("sale", "queued", "create", sale_payload("queued"));
  // A dead outbox row still counts as queued, so the sale gets no second row.
  exec("UPDATE outbox SET dead_at = '2026-06-19T20:00:00+00:00' WHERE entity_id = 'queued'");
  // Of the three sales with an order- id, this is the one recorded as created here; "order-7" and
  // "order-" have no such record and are not uploaded.
  exec("INSERT INTO own_order_sales (sale_id, created_at) VALUES ('order-9', '2026-06-19T15:00:00+00:00')");
  // "voided-there" is in both lists and the void wins, so it is not queued again. "unknown" and
  // "not-here" match no local sale and change nothing.
  answer_once({{"missingOnServer",
                {"lost", "voided-there", "queued", "order-9", "order-7", "order-", "voided-here", "unknown"}},
               {"voidedOnServer", {"voided-there", "not-here"}},
               {"missingOnClient", {"a", "b"}},
               {"serverCount", 3},
               {"serverTotal", 30.0},
               {"verified", false}});

  ASSERT_TRUE(reconcile_day(kDay).has_value()) << output().err();

  EXPECT_EQ(scalar("SELECT status FROM sales WHERE id = 'voided-there'"), 0);
  std::set<std::string> created;
  for (const auto& row : outbox_rows()) {
    // Dead rows are left out, otherwise the seeded "queued" row would look like a new one.
    if (row.row.op == "create" && row.dead_at == std::nullopt) created.insert(row.row.entity_id);
  }
  EXPECT_EQ(created, (std::set<std::string>{"lost", "order-9"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox WHERE entity_id = 'queued'"), 1);
  // The payload has to be built from the stored sale, since the server's reply names nothing but
  // its id. The set compared above already proves that the row exists.
  for (const auto& row : outbox_rows()) {
    if (row.row.entity_id != "lost") continue;
    const auto payload = nlohmann::json::parse(row.row.payload);
    EXPECT_EQ(payload["id"], "lost");
    EXPECT_EQ(payload["items"].size(), 1u);
  }

  EXPECT_EQ(day_column(kDay, "status"), "mismatch");
  EXPECT_EQ(day_column(kDay, "server_total"), "30");
  const auto logged = error_log();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].message, "Reconciliación 2026-06-19: el servidor tiene 2 venta(s) que este equipo no");
  EXPECT_EQ(logged[0].details, R"(["a", "b"])");
  EXPECT_EQ(logged[1].message, "Reconciliación 2026-06-19: el día NO cuadra con el servidor");
  // The local figures are taken before the voiding, so 70 still includes "voided-there". Requeued
  // are "lost" and "order-9"; missing here are "a" and "b"; the server voided two, but "not-here"
  // is not in the table, so one was voided locally.
  EXPECT_EQ(logged[1].details,
            "local 7 ventas/70, servidor 3 ventas/30; 2 reencoladas, 2 faltan acá, 2 anuladas allá (anuladas acá: 1)");
}

TEST_F(ReconcileDayTest, AFailedRequestOnlyStampsTheAttempt) {
  // An earlier verdict and total are seeded to show that a failed request leaves both alone and
  // adds just the attempt and its error.
  set_day(kDay, "mismatch", 77);
  go_offline();
  auto result = reconcile_day(kDay);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CommandError::network());
  EXPECT_EQ(day_column(kDay, "status"), "mismatch");
  EXPECT_EQ(day_column(kDay, "server_total"), "77");
  EXPECT_EQ(day_column(kDay, "verified_at"), "<null>");
  EXPECT_EQ(day_column(kDay, "reconcile_attempts"), "1");
  EXPECT_EQ(day_column(kDay, "last_reconcile_error"), "Network");
}

TEST_F(ReconcileDayTest, ServerTotalIsRoundedHalfAwayFromZeroAndHeld) {
  struct Case {
    double total;
    std::int64_t stored;
  };
  // Halves move away from zero, so -2.5 becomes -3. NaN becomes 0, and totals beyond the 64-bit
  // range stop at its ends; the range has to be checked before the conversion, because converting
  // such a double to an integer is undefined in C++.
  const std::vector<Case> cases = {
      {1234.5, 1235},
      {-2.5, -3},
      {2.4999, 2},
      {std::nan(""), 0},
      {1e30, std::numeric_limits<std::int64_t>::max()},
      {-1e30, std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(stored_server_total(c.total), c.stored) << c.total;

  set_day(kDay, "archived");
  // The reply has just these two fields: the call accepts one without the lists and the count.
  answer_once({{"serverTotal", 1234.5}, {"verified", true}});
  ASSERT_TRUE(reconcile_day(kDay).has_value());
  EXPECT_EQ(day_column(kDay, "server_total"), "1235");
}

TEST_F(ReconcileDayTest, ADayWithoutARowIsAskedAndOnlyReported) {
  hot_sale("s", "2026-06-19T15:00:00+00:00", {{1, 10}});
  // A missing row is not an error: the server is still asked and the call succeeds, but there is
  // nowhere to record the answer.
  ASSERT_TRUE(reconcile_day(kDay).has_value());
  EXPECT_EQ(backend_.count("POST", "sales/reconcile"), 1u);
  EXPECT_NE(output().out().find("Reconciliación 2026-06-19: sin fila en daily_totals (día no archivado), no se registró"),
            std::string::npos);
}

// The zone rule moves the clock changes onto the 03:00 at which a business day starts, so in March
// that time does not exist and in November it comes twice.
TEST(DayWindow, ADayWhoseThreeOClockTheClockSkipsOrRepeatsStillHasAWindow) {
  // Forward at 03:00 on 2026-03-08; back at 04:00 to 03:00 on 2026-11-01.
  belmo::test::ScopedTimeZone zone("EST5EDT,M3.2.0/3,M11.1.0/4");
  auto skipped = business_day_window("2026-03-08");
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(util::to_rfc3339(skipped->first), "2026-03-08T08:00:00+00:00");  // the change itself
  // The window ends 24 hours after its start, at 08:00Z on the 9th, although the clock there then
  // shows 04:00.
  EXPECT_EQ(skipped->second - skipped->first, std::chrono::seconds(86'400));
  auto repeated = business_day_window("2026-11-01");
  ASSERT_TRUE(repeated.has_value());
  // 03:00 comes at 07:00Z in summer time and again at 08:00Z in standard time; the earlier one
  // opens the day.
  EXPECT_EQ(util::to_rfc3339(repeated->first), "2026-11-01T07:00:00+00:00");  // the first 03:00
  // A date not in the calendar gives no window instead of rolling over into March.
  EXPECT_FALSE(business_day_window("2026-02-30").has_value());
}

// ---- the recent days and the daily pass ----

class DailyPassTest : public LiveTest {
 protected:
  // The seven days before today, newest first.
  static std::vector<std::string> recent_days() {
    return {"2026-06-19", "2026-06-18", "2026-06-17", "2026-06-16", "2026-06-15", "2026-06-14", "2026-06-13"};
  }
  // The business day whose daily pass was completed, or nullopt before the first; a later cycle on
  // that same day stops here.
  std::optional<std::string> gate() { return config::config_snapshot().last_reconcile_day; }
};

TEST_F(DailyPassTest, OneFailedDayHoldsTheGateAndTheCompactionUntilTheNextCycle) {
  for (const auto& day : recent_days()) set_day(day, "archived");
  set_day("2026-01-01", "verified");  // old enough to be compacted
  // The one dropped connection hits the first request, which is for the newest day, as the error
  // message below confirms.
  backend_.script("POST", "sales/reconcile").drop_connection().once();

  daily_reconciliation_pass();
  // One request per day, the dropped one included: the other six days are still asked, and the
  // failed one is not tried again within the pass.
  EXPECT_EQ(backend_.count("POST", "sales/reconcile"), 7u);
  EXPECT_NE(output().err().find("Reconciliación de 2026-06-19 falló, se reintenta el próximo ciclo: Network"),
            std::string::npos)
      << output().err();
  EXPECT_NE(output().err().find(
                "Reconciliación diaria incompleta (1 día(s) sin resolver), se reintenta en el próximo ciclo"),
            std::string::npos);
  // This day was ready to be compacted, so its unchanged status shows that the open day held
  // compaction back.
  EXPECT_EQ(day_column("2026-01-01", "status"), "verified");
  EXPECT_EQ(gate(), std::nullopt);

  // The next cycle sends only the day still open, then compacts and closes.
  output().clear();
  daily_reconciliation_pass();
  const auto bodies = reconcile_bodies();
  // Seven from the first cycle plus one: the six days answered then are verified by now and are
  // skipped.
  ASSERT_EQ(bodies.size(), 8u);
  EXPECT_EQ(bodies.back()["businessDay"], "2026-06-19");
  EXPECT_NE(output().out().find("Reconciliación diaria: 1 día(s) revisados, 0 rechazados por el servidor"),
            std::string::npos);
  EXPECT_NE(output().out().find("Compactación diaria: 1 día(s) compactados, 0 venta(s) liberadas"), std::string::npos);
  EXPECT_EQ(day_column("2026-01-01", "status"), "compacted");
  // The gate holds the day on which the pass ran, not the last day it reconciled.
  EXPECT_EQ(gate(), "2026-06-20");
}

TEST_F(DailyPassTest, ARefusedDayIsLoggedAndTheSecondCycleOfTheDayDoesNothing) {
  // Of the seven recent days just this one is asked: the next two are already settled, and the
  // other four have no row.
  set_day("2026-06-17", "archived");
  set_day("2026-06-16", "verified");
  set_day("2026-06-15", "compacted");
  // A refusal settles the day for today, unlike a lost connection: the pass counts as complete and
  // the gate closes, although the day was not verified.
  backend_.script("POST", "sales/reconcile").status(422).json({{"message", "día cerrado"}}).once();

  daily_reconciliation_pass();
  const auto bodies = reconcile_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["businessDay"], "2026-06-17");
  const auto logged = error_log();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].severity, "warning");
  EXPECT_EQ(logged[0].message, "Reconciliación de 2026-06-17 rechazada por el servidor, no se reintenta hoy");
  EXPECT_EQ(logged[0].http_status, 422);
  EXPECT_NE(output().out().find("Reconciliación diaria: 0 día(s) revisados, 1 rechazados por el servidor"),
            std::string::npos);
  EXPECT_EQ(gate(), "2026-06-20");

  // Same business day, an hour later: nothing at all.
  clock().advance(std::chrono::hours(1));
  // Without this the request of the first cycle would still be in the journal and the check for an
  // empty one could not hold.
  backend_.clear_journal();
  daily_reconciliation_pass();
  EXPECT_TRUE(backend_.journal().empty());
}

TEST_F(DailyPassTest, DaysAreCountedBackFromTodaysBusinessDate) {
  // 02:00 local on the 20th still belongs to the 19th.
  clock().set(instant("2026-06-20T07:00:00Z"));
  set_day("2026-06-18", "archived");
  set_day("2026-06-19", "archived");
  // Today is the 19th here, so going one day back gives the 18th; the 19th is left out although
  // its row is archived.
  const ReconcileSummary summary = reconcile_recent_days(1);
  EXPECT_EQ(summary, (ReconcileSummary{1, 0, 0}));
  const auto bodies = reconcile_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["businessDay"], "2026-06-18");
}

TEST_F(DailyPassTest, OnlyVerifiedDaysOlderThanNinetyDaysLoseTheirDetail) {
  // Today is 2026-06-20: the cutoff is 2026-03-22.
  history_sale("kept", "2026-03-22T15:00:00+00:00", {{1, 10}});
  history_sale("old-1", "2026-03-21T15:00:00+00:00", {{1, 10}});
  // Voided sales are released along with the active ones, so the day frees two.
  history_sale("old-2", "2026-03-21T16:00:00+00:00", {{1, 10}}, 0);
  history_sale("mismatch", "2026-01-10T15:00:00+00:00", {{1, 10}});
  set_day("2026-03-22", "verified");
  // The cutoff is 90 days back: 20 days of June, 31 of May, 30 of April and 9 of March. The 22nd
  // itself keeps its detail; the 21st is the first day to lose it.
  set_day("2026-03-21", "verified");
  set_day("2026-01-10", "mismatch");

  auto summary = compact_verified_days();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(*summary, (CompactionSummary{1, 2, 0}));
  EXPECT_EQ(day_column("2026-03-21", "status"), "compacted");
  // Compaction removes the sales but keeps the day's row with its totals.
  EXPECT_EQ(day_column("2026-03-21", "total"), "100");
  EXPECT_EQ(day_column("2026-03-22", "status"), "verified");
  EXPECT_EQ(day_column("2026-01-10", "status"), "mismatch");
  // "mismatch" is older than the compacted day and still kept: age alone is not enough, the day
  // must be verified.
  EXPECT_EQ(history_text("SELECT group_concat(id, ',') FROM (SELECT id FROM sales ORDER BY id)"), "kept,mismatch");
  // The lines go with their sales, so no orphaned items stay behind.
  EXPECT_EQ(history_text("SELECT COUNT(*) FROM sale_items WHERE sale_id LIKE 'old-%'"), "0");
}

}  // namespace
}  // namespace belmo::live::test
