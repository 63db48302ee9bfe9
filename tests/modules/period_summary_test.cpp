// The period summary and the pending period amounts over the open business's
// database.sqlite and sales.sqlite, with the local zone fixed to
// America/Bogota (UTC-05:00 all year): the business day that starts at 03:00
// local starts at 08:00 UTC, and local midnight is 05:00 UTC.
#include "db/sales_database.hpp"
#include "modules/expenses/voids.hpp"
#include "modules/history/pending_amounts.hpp"
#include "modules/history/period.hpp"
#include "history_db_fixture.hpp"
#include "support/settable_clock.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace belmo::records {
// gtest shows a category total as "category=total".
inline void PrintTo(const CategoryTotal& total, std::ostream* os) { *os << total.category << "=" << total.total; }
}  // namespace belmo::records

namespace belmo::history {
namespace {

using Amounts = std::map<std::string, std::int64_t>;

// The two ends of the 64-bit range. The overflow cases expect sums to stop at these values instead
// of wrapping round.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Turns an RFC 3339 literal into an instant for use in expectations. A bad literal is reported
// with its text and then falls back to a default instant, so the test goes on and fails at the
// comparison too.
util::Instant period_at(std::string_view text) {
  auto parsed = util::parse_rfc3339(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(util::Instant{});
}

// The sales part of a reply as a case expects it.
struct ExpectedSales {
  // The defaults describe a period without sales. Signed fields matter here, because the pending
  // amounts can be negative in both total and count.
  std::int64_t total = 0;
  std::int64_t count = 0;
  // Keyed by the payment method as text, so keys sort as strings: "10" comes before "3".
  Amounts by_payment;
};

// Compares the three parts separately, so one failure shows which part is off, with the label
// naming the case. The payment map must match exactly: an extra method with amount 0 would fail
// too.
void expect_sales(const records::SalesTotals& got, const ExpectedSales& want, std::string_view label) {
  EXPECT_EQ(got.total, want.total) << label;
  EXPECT_EQ(got.sale_count, want.count) << label;
  EXPECT_EQ(got.by_payment_method, want.by_payment) << label;
}

// Builds a SQL literal, with an absent value becoming an unquoted NULL. The text is pasted in
// without escaping, so test values must not contain a single quote.
std::string sql_text(const std::optional<std::string>& value) { return value ? "'" + *value + "'" : "NULL"; }
std::string sql_number(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : "NULL";
}

// Tests put rows in with the insert helpers, call summary() or pending(), then look at the
// captured log. exec() writes the hot tables, expenses and outbox, while history_exec() writes
// archived sales and daily totals, so one sale id can exist on both sides with different contents.
class PeriodTest : public test::HistoryDbTest {
 protected:
  void SetUp() override {
    HistoryDbTest::SetUp();
    // The pool is asked for after the base SetUp, and a missing one ends SetUp at the ASSERT,
    // before it is dereferenced below. A fatal failure here also keeps the test body from running.
    auto pool = db::get_pool();
    ASSERT_TRUE(pool.has_value());
    // expense() names voided_at in its INSERT, so this must succeed before a test adds an expense.
    ASSERT_TRUE(expenses::ensure_expenses_voided_at(*pool).has_value());
    // hot_sale() gives each item this product id.
    insert_product("p1");
    // Drops whatever was logged during setup, so tests that expect no warnings at all judge just
    // their own calls.
    output().clear();
  }

  // ---- the hot table ----

  // A sale with one item per (unit price, quantity).
  void hot_sale(const std::string& id, const std::string& created_at, std::optional<std::int64_t> method,
                std::vector<std::pair<std::int64_t, std::int64_t>> items, int status = 1) {
    // The hot row is written without a total; the amount has to come from its items as unit price
    // times quantity, so {500, 2} makes a sale of 1000. An empty item list gives a sale that still
    // counts as one but adds 0. Status 1 is an active sale; the tests use 0 and 2 for voided ones.
    exec("INSERT INTO sales (id, created_at, status, payment_method, destination) VALUES ('" + id + "', '" +
         created_at + "', " + std::to_string(status) + ", " + sql_number(method) + ", 'Mesa')");
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Item ids are the sale id plus the index, which keeps them distinct as long as sale ids
      // are.
      exec("INSERT INTO sale_items (id, product_id, product_unit_price, quantity, sale_id) VALUES ('" + id + "-" +
           std::to_string(i) + "', 'p1', " + std::to_string(items[i].first) + ", " +
           std::to_string(items[i].second) + ", '" + id + "')");
    }
  }

  // ---- the history ----

  void archived_sale(const std::string& id, const std::string& created_at, std::optional<std::int64_t> method,
                     std::int64_t total, int status = 1) {
    // Unlike a hot sale, an archived one carries its total in its own row and needs no items.
    history_exec("INSERT INTO sales (id, created_at, status, payment_method, total, destination) VALUES ('" + id +
                 "', '" + created_at + "', " + std::to_string(status) + ", " + sql_number(method) + ", " +
                 std::to_string(total) + ", 'Mesa')");
  }
  void day_row(const std::string& day, std::int64_t total, std::int64_t count, const std::string& by_payment,
               const std::string& status = "compacted") {
    // by_payment is stored as given, without being checked or matched against the total, so a test
    // can store broken JSON or a split that doesn't add up.
    history_exec("INSERT INTO daily_totals (business_day, total, sale_count, by_payment, status, updated_at) "
                 "VALUES ('" + day + "', " + std::to_string(total) + ", " + std::to_string(count) + ", '" +
                 by_payment + "', '" + status + "', '2024-06-01T00:00:00+00:00')");
  }

  // ---- expenses and the queue ----

  void expense(const std::string& id, std::int64_t amount, const std::string& date, const std::string& category,
               std::optional<std::string> voided_at = std::nullopt) {
    // The date goes in as raw text, which lets tests store a bare day, an offset time or something
    // unreadable.
    exec("INSERT INTO expenses (id, amount, date, category, created_at, voided_at) VALUES ('" + id + "', " +
         std::to_string(amount) + ", '" + date + "', '" + category + "', '2024-05-01T00:00:00+00:00', " +
         sql_text(voided_at) + ")");
  }
  // A queued row; with `dead_error` it is a dead one carrying that error.
  void queued(const std::string& entity, const std::string& id, const std::string& op,
              std::optional<std::string> dead_error = std::nullopt) {
    // queue_row() hands back the row's id, which the update below needs to mark exactly this row
    // dead: one sale or expense may have several rows in the queue.
    const std::int64_t row = queue_row(entity, id, op, nlohmann::json::object());
    if (dead_error) {
      exec("UPDATE outbox SET dead_at = '2024-05-02T00:00:00+00:00', last_error = '" + *dead_error +
           "' WHERE id = " + std::to_string(row));
    }
  }

  // Takes the error stream's lines in plain form, so expectations needn't deal with colour codes.
  // Yellow and red lines both end up here.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& line : output().plain_lines(support::CapturedOutput::Stream::Err)) out.push_back(line);
    return out;
  }
  // A fragment is enough, since some messages end in error detail that the tests don't pin down.
  bool logged(std::string_view fragment) {
    for (const auto& line : warnings()) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

  // For periods that must succeed. The error is read only when the check fails, because gtest
  // evaluates the streamed message only then; on failure an empty summary is returned so the
  // caller can finish. Tests that expect an error call get_period_summary() directly.
  records::PeriodSummary summary(const std::string& from, const std::string& to) {
    auto answer = get_period_summary(from, to);
    EXPECT_TRUE(answer.has_value()) << http::command_error_debug_fmt(answer.error());
    return answer.value_or(records::PeriodSummary{});
  }
  // The same arrangement as summary(), for the amounts still waiting in the queue.
  records::PendingPeriodAmounts pending(const std::string& from, const std::string& to) {
    auto answer = get_pending_period_amounts(from, to);
    EXPECT_TRUE(answer.has_value()) << http::command_error_debug_fmt(answer.error());
    return answer.value_or(records::PendingPeriodAmounts{});
  }

};

// ---- bounds and stored times ----

TEST(PeriodBounds, RefusesWhatIsNoInstantOrRunsBackwards) {
  struct Case {
    const char* from;
    const char* to;
    const char* refusal;  // none: accepted
  };
  // A bare day is refused as a bound, although parse_stored_timestamp() accepts one as a stored
  // value. The fourth pair differs by one nanosecond, so the order check must keep full precision.
  // In the last, 05:00+05:00 is 00:00Z: equal bounds are allowed, and comparing the texts would
  // wrongly refuse them.
  const Case cases[] = {
      {"2024-05-01", "2024-05-02T00:00:00Z", "`from` debe ser una fecha ISO válida."},
      {"2024-05-01T00:00:00Z", "mañana", "`to` debe ser una fecha ISO válida."},
      {"2024-05-01T00:00:01Z", "2024-05-01T00:00:00Z", "`from` no puede ser posterior a `to`."},
      {"2024-05-01T00:00:00.000000002Z", "2024-05-01T00:00:00.000000001Z", "`from` no puede ser posterior a `to`."},
      {"2024-05-01T05:00:00+05:00", "2024-05-01T00:00:00Z", nullptr},  // the same instant
  };
  for (const Case& c : cases) {
    auto bounds = parse_period_bounds(c.from, c.to);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(bounds.has_value()) << c.from;
    } else {
      // Stops here if the bounds were accepted, since the next line reads the error.
      ASSERT_FALSE(bounds.has_value()) << c.from;
      EXPECT_EQ(bounds.error(), http::CommandError::api_error(c.refusal)) << c.from;
    }
  }
}

TEST(StoredTimestamp, ReadsEveryStoredFormAndLocalTimesInTheLocalZone) {
  // These are plain tests without the database fixture, so the zone has to be set here. Without
  // it, the forms lacking an offset would depend on the machine's own zone.
  belmo::test::ScopedTimeZone zone("America/Bogota");
  struct Case {
    const char* text;
    const char* instant;  // none: unreadable
  };
  // Surrounding whitespace is ignored. A time without an offset is local, so 10:00 becomes 15:00Z,
  // and a bare day is its local midnight, 05:00Z. A space before the offset is accepted after a
  // space-separated date and time but not after the "T" form. Missing seconds, an offset of 25
  // hours and February 30 are all unreadable.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"  2024-05-01T10:00:00-05:00\n", "2024-05-01T15:00:00Z"},
      {"2024-05-01 10:00:00+02:00", "2024-05-01T08:00:00Z"},
      {"2024-05-01 10:00:00.5 +02:00", "2024-05-01T08:00:00.5Z"},
      {"2024-05-01T10:00:00", "2024-05-01T15:00:00Z"},
      {"2024-05-01 10:00:00.25", "2024-05-01T15:00:00.25Z"},
      {"2024-05-03", "2024-05-03T05:00:00Z"},
      {"2024-05-01T10:00", nullptr},
      {"2024-05-01T10:00:00 +02:00", nullptr},
      {"2024-05-01 10:00:00 +25:00", nullptr},
      {"2024-02-30", nullptr},
      {"ayer", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const auto read = parse_stored_timestamp(c.text);
    if (c.instant == nullptr) {
      EXPECT_FALSE(read.has_value()) << c.text;
    } else {
      // Compares optionals, so an unreadable result shows up as a mismatch instead of being
      // dereferenced while empty.
      EXPECT_EQ(read, std::optional(period_at(c.instant))) << c.text;
    }
  }
}

TEST(StoredTimestamp, RepeatedLocalTimeIsItsEarlierInstantSkippedOneIsUnreadable) {
  belmo::test::ScopedTimeZone zone("America/New_York");
  // Clocks go back on this night, so 01:30 happens twice: at 05:30Z in summer time and at 06:30Z
  // in standard time. The earlier one is expected.
  EXPECT_EQ(parse_stored_timestamp("2024-11-03T01:30:00"), std::optional(period_at("2024-11-03T05:30:00Z")));
  // Clocks jump from 02:00 to 03:00 on this day, so 02:30 never occurs and has no instant to
  // return.
  EXPECT_FALSE(parse_stored_timestamp("2024-03-10 02:30:00").has_value());
}

// ---- the summary ----

TEST_F(PeriodTest, SalesCountByBusinessDayOnceEachAsTheHotCopySays) {
  hot_sale("late", "2024-05-02T07:30:00+00:00", 1, {{1000, 1}});  // 02:30 local on May 2: business day May 1
  // Voided in the hot table but still active in the history. The hot copy decides, so the sale is
  // left out altogether.
  hot_sale("voided-here", "2024-05-01T15:00:00+00:00", 1, {{700, 1}}, 0);
  archived_sale("voided-here", "2024-05-01T15:00:00+00:00", 1, 700);
  // The same sale on both sides, worth 2 x 500 = 1000 in each. It must add 1000 once, not 2000.
  hot_sale("both", "2024-05-01T16:00:00+00:00", 3, {{500, 2}});
  archived_sale("both", "2024-05-01T16:00:00+00:00", 3, 1000);
  hot_sale("no-items", "2024-05-01T17:00:00+00:00", std::nullopt, {});
  hot_sale("cash", "2024-05-01T18:00:00+00:00", 0, {{300, 1}});
  archived_sale("no-method", "2024-05-01T19:00:00+00:00", std::nullopt, 200);
  archived_sale("ten", "2024-05-01T20:00:00+00:00", 10, 50);
  // An archived sale with status 2 is voided as well, so its 9000 must not appear in any total.
  archived_sale("server-void", "2024-05-01T21:00:00+00:00", 2, 9000, 2);
  // 09:00Z is 04:00 local, past the 03:00 start, so this sale belongs to May 2.
  archived_sale("next-day", "2024-05-02T09:00:00+00:00", 2, 4000);

  struct Case {
    const char* from;
    const char* to;
    ExpectedSales sales;
  };
  // Sales are taken by whole business days, whatever the time in the bounds. For May 1 that is
  // late 1000, both 1000, no-items 0, cash 300, no-method 200 and ten 50: 2550 in 6 sales. Sales
  // without a method join method 0, giving 300 + 200 = 500 there. In the second case the sale at
  // 04:00 counts although `from` is noon.
  const Case cases[] = {
      // May 1 alone, from equal to to.
      {"2024-05-01T12:00:00-05:00", "2024-05-01T12:00:00-05:00",
       {2550, 6, {{"0", 500}, {"1", 1000}, {"10", 50}, {"3", 1000}}}},
      {"2024-05-02T12:00:00-05:00", "2024-05-02T23:00:00-05:00", {4000, 1, {{"2", 4000}}}},
      {"2024-04-01T00:00:00-05:00", "2024-04-30T23:59:59-05:00", {0, 0, {}}},
  };
  for (const Case& c : cases) expect_sales(summary(c.from, c.to).sales, c.sales, c.from);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(PeriodTest, UnreadableCreatedAtIsLeftOutWithAYellowLine) {
  // The text begins with a valid day inside the period, so a check of just its first ten
  // characters would let it through.
  archived_sale("odd", "2024-05-01 sin hora", 1, 800);
  archived_sale("fine", "2024-05-01T15:00:00+00:00", 1, 100);
  const auto got = summary("2024-05-01T00:00:00-05:00", "2024-05-01T23:00:00-05:00");
  EXPECT_EQ(got.sales.total, 100);
  EXPECT_TRUE(logged("Resumen del periodo: venta odd con created_at ilegible (2024-05-01 sin hora), no se cuenta"));
}

TEST_F(PeriodTest, CompactedDaysCountFromTheirStoredTotals) {
  // A compacted day is counted from this row alone: it needs no archived sales behind it.
  day_row("2024-05-01", 1200, 3, R"({"1":1000,"2":200})");
  // An unreadable split doesn't lose the day. Its total and count still apply, and the whole 700
  // goes to method 0.
  day_row("2024-05-02", 700, 2, "no es json");
  // Valid JSON, but an amount that isn't an integer makes the split unreadable too, so the 600
  // also goes to method 0.
  day_row("2024-05-03", 600, 1, R"({"1":1.5})");
  day_row("2024-05-04", 9999, 9, R"({"1":9999})");                // after toDay
  day_row("2024-04-30", 9999, 9, R"({"1":9999})");                // before fromDay
  // As text, "2024-05-02x" and "2024-05-01b" sort between fromDay and toDay, so the status is what
  // keeps these two rows out.
  day_row("2024-05-02x", 1, 1, "{}", "verified");                 // not compacted
  day_row("2024-05-01b", 5, 1, R"({"1":5})", "archived");         // not compacted
  archived_sale("kept", "2024-05-03T15:00:00+00:00", 1, 40);  // a day's sale left beside it counts too

  // Method 0 holds the two unreadable days, 700 + 600 = 1300, and method 1 holds 1000 from May 1
  // plus the kept sale's 40. The bounds' days are local calendar dates: midnight on May 1 gives
  // fromDay May 1, not the business day still running at that hour.
  expect_sales(summary("2024-05-01T00:00:00-05:00", "2024-05-03T10:00:00-05:00").sales,
               {1200 + 700 + 600 + 40, 3 + 2 + 1 + 1, {{"0", 1300}, {"1", 1040}, {"2", 200}}}, "compacted");
  EXPECT_TRUE(logged("Resumen del periodo: by_payment ilegible en 2024-05-02 ("));
  EXPECT_TRUE(logged("Resumen del periodo: by_payment ilegible en 2024-05-03 ("));
}

TEST_F(PeriodTest, ExpensesCountByExactInstantLargestCategoryFirst) {
  expense("bare", 100, "2024-05-03", "Servicios");  // local midnight of May 3
  expense("a", 300, "2024-05-03T10:00:00-05:00", "Insumos");
  expense("b", 200, "2024-05-03T11:00:00-05:00", "Arriendo");
  expense("c", 50, "2024-05-03T12:00:00-05:00", "Nómina");
  expense("d", 150, "2024-05-03T13:00:00-05:00", "Arriendo");
  expense("voided", 5000, "2024-05-03T14:00:00-05:00", "Insumos", "2024-05-03T15:00:00+00:00");
  expense("odd", 70, "2024-05-03 tarde", "Insumos");
  expense("late", 900, "2024-05-04T09:00:00-05:00", "Insumos");

  // Expected: 100 + 300 + 200 + 50 + 150 = 800, with Arriendo's two expenses merged into 350. The
  // voided, unreadable and next-day rows stay out.
  const auto got = summary("2024-05-03T00:00:00-05:00", "2024-05-03T23:00:00-05:00");
  EXPECT_EQ(got.expenses.total, 800);
  EXPECT_EQ(got.expenses.by_category, (std::vector<records::CategoryTotal>{
                                          {"Arriendo", 350}, {"Insumos", 300}, {"Servicios", 100}, {"Nómina", 50}}));
  EXPECT_TRUE(logged("Resumen del periodo: gasto con fecha ilegible (2024-05-03 tarde), no se cuenta"));

  struct Case {
    const char* from;
    const char* to;
    std::int64_t total;
  };
  // Expenses go by instant, not by business day, and both ends are included. One second past
  // midnight drops the bare day's 100 while the expense at exactly 10:00 still counts; one
  // nanosecond past 10:00 drops that one and leaves the 200 at 11:00.
  const Case cases[] = {
      {"2024-05-03T00:00:00-05:00", "2024-05-03T00:00:00-05:00", 100},  // only the instant itself
      {"2024-05-03T00:00:01-05:00", "2024-05-03T10:00:00-05:00", 300},
      {"2024-05-03T10:00:00.000000001-05:00", "2024-05-03T11:00:00-05:00", 200},
  };
  for (const Case& c : cases) EXPECT_EQ(summary(c.from, c.to).expenses.total, c.total) << c.from;
}

TEST(PeriodExpenseTotals, EqualTotalsKeepTheOrderTheirCategoriesFirstAppearedIn) {
  // Gas reaches 200 only with its last row, while Agua has 200 at once. Gas must still come first
  // because it appeared first, so the sort by amount has to keep the order of equal totals.
  const std::vector<records::ExpenseAmountRow> rows = {
      {100, "2024-05-03T10:00:00Z", "Gas"},
      {200, "2024-05-03T10:00:00Z", "Agua"},
      {50, "2024-05-03T10:00:00Z", "Luz"},
      {100, "2024-05-03T10:00:00Z", "Gas"},
  };
  // Calls the totalling step directly on rows, without a database. The dates carry their own
  // offset, so the local zone plays no part.
  const auto got = period_expense_totals(period_at("2024-05-03T00:00:00Z"), period_at("2024-05-04T00:00:00Z"), rows);
  EXPECT_EQ(got.total, 450);
  EXPECT_EQ(got.by_category, (std::vector<records::CategoryTotal>{{"Gas", 200}, {"Agua", 200}, {"Luz", 50}}));
}

TEST_F(PeriodTest, EmptyPeriodAnswersZerosAndItsDates) {
  // 00:30 on May 3 is before the business day starts, yet toDay must be May 3: the reported days
  // are the local calendar dates of the bounds.
  const auto got = summary("2024-05-01T23:30:00-05:00", "2024-05-03T00:30:00-05:00");
  // Pins the whole text, including key order and the empty shapes: an object for payment methods,
  // an array for categories.
  EXPECT_EQ(records::period_summary_to_json(got),
            R"({"sales":{"total":0,"saleCount":0,"byPaymentMethod":{}},"expenses":{"total":0,"byCategory":[]},)"
            R"("fromDay":"2024-05-01","toDay":"2024-05-03"})");
}

TEST_F(PeriodTest, SumsAreHeldAtTheEndsOfTheRange) {
  // The first sale already fills the range, so adding 10 or the compacted day must leave the total
  // at kMax. A wrapped sum would come out negative.
  archived_sale("huge", "2024-05-01T15:00:00+00:00", 1, kMax);
  archived_sale("more", "2024-05-01T16:00:00+00:00", 1, 10);
  // The split holds kMax written out in digits. It must be read as an exact integer. The count is
  // also kMax, so adding the two archived sales must not overflow it either.
  day_row("2024-05-02", kMax, kMax, R"({"1":9223372036854775807})");
  expense("e1", kMax, "2024-05-01T10:00:00-05:00", "Insumos");
  expense("e2", kMax, "2024-05-01T11:00:00-05:00", "Insumos");
  expense("e3", 5, "2024-05-01T12:00:00-05:00", "Otros");

  const auto got = summary("2024-05-01T00:00:00-05:00", "2024-05-02T23:00:00-05:00");
  expect_sales(got.sales, {kMax, kMax, {{"1", kMax}}}, "summary");
  EXPECT_EQ(got.expenses.total, kMax);
  // Each category is held on its own: Insumos stops at kMax, while Otros keeps its exact 5.
  EXPECT_EQ(got.expenses.by_category, (std::vector<records::CategoryTotal>{{"Insumos", kMax}, {"Otros", 5}}));
}

TEST_F(PeriodTest, AFailingStatementIsUnknownWithItsRedLine) {
  // Makes one of the summary's statements fail while the rest of the database stays usable.
  history_exec("DROP TABLE daily_totals");
  auto answer = get_period_summary("2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z");
  ASSERT_FALSE(answer.has_value());
  // The caller gets just the general error; the step that failed and SQLite's own message go to
  // the log.
  EXPECT_EQ(answer.error(), http::CommandError::unknown());
  EXPECT_TRUE(logged("Resumen del periodo — días compactados: "));
  EXPECT_TRUE(logged("no such table: daily_totals"));
}

// ---- the pending amounts ----

TEST_F(PeriodTest, PendingAmountsAddQueuedCreatesAndSubtractQueuedVoids) {
  hot_sale("new", "2024-05-01T15:00:00+00:00", 1, {{1000, 1}});
  queued("sale", "new", "create");
  // Voided here with a queued delete, so its 300 is subtracted.
  hot_sale("voided", "2024-05-01T16:00:00+00:00", 1, {{300, 1}}, 0);
  queued("sale", "voided", "delete");
  hot_sale("never-sent", "2024-05-01T17:00:00+00:00", 1, {{50, 1}}, 0);  // created and voided before upload
  // The queued create and delete cancel out: the sale adds nothing, subtracts nothing and isn't in
  // the pending count.
  queued("sale", "never-sent", "create");
  queued("sale", "never-sent", "delete");
  // The sale's current status outweighs the queued void, so nothing is subtracted.
  hot_sale("revived", "2024-05-01T18:00:00+00:00", 1, {{60, 1}});  // a void queued, active again
  queued("sale", "revived", "delete");
  hot_sale("held", "2024-05-01T19:00:00+00:00", 2, {{70, 1}});
  // A dead create with this 409 conflict is left out of the pending amounts, whereas the dead
  // create below, with another error, still counts as pending.
  queued("sale", "held", "create", "HTTP 409: Ya existe una venta con ese id y contenido distinto (s)");
  hot_sale("refused", "2024-05-01T20:00:00+00:00", 2, {{80, 1}});
  queued("sale", "refused", "create", "HTTP 422: otro error");
  // A queued sale that is no longer in the hot table is found in the history, and its archived
  // total of 90 is used.
  archived_sale("archived", "2024-05-01T21:00:00+00:00", 3, 90);
  queued("sale", "archived", "create");
  hot_sale("outside", "2024-05-03T15:00:00+00:00", 1, {{5000, 1}});
  queued("sale", "outside", "create");
  hot_sale("lone-void", "2024-05-05T15:00:00+00:00", 1, {{400, 1}}, 2);
  queued("sale", "lone-void", "delete");

  expense("e-queued", 100, "2024-05-01T10:00:00-05:00", "Insumos");
  queued("expense", "e-queued", "create");
  expense("e-dead", 200, "2024-05-01T11:00:00-05:00", "Arriendo");
  // The conflict wording doesn't exclude this one: it is an expense, and the status is 422. Its
  // 200 stays pending.
  queued("expense", "e-dead", "create", "HTTP 422: Ya existe una venta con ese id y contenido distinto");
  expense("e-after", 300, "2024-05-02T09:00:00-05:00", "Insumos");  // in the window, after `to`
  queued("expense", "e-after", "create");
  expense("e-odd", 400, "2024-05-01 tarde", "Insumos");
  queued("expense", "e-odd", "create");
  // Not in the queue, so it isn't pending, even though it falls inside the period.
  expense("e-sent", 500, "2024-05-01T12:00:00-05:00", "Insumos");
  // The create is still queued, but the expense is voided, so it counts neither in the total nor
  // in the pending number.
  expense("e-voided", 600, "2024-05-01T13:00:00-05:00", "Insumos", "2024-05-01T20:00:00+00:00");
  queued("expense", "e-voided", "create");

  struct Case {
    const char* from;
    const char* to;
    ExpectedSales sales;
    std::int64_t pending_sales;
    std::int64_t expenses;
    std::int64_t pending_expenses;
  };
  // For May 1 the creates are new 1000, refused 80 and archived 90, and the void takes off 300:
  // 870. The sale count is 3 - 1 = 2, while the pending count stays at 3 because voids don't enter
  // it. Expenses are 100 + 200 = 300, from two of them.
  const Case cases[] = {
      {"2024-05-01T00:00:00-05:00", "2024-05-01T23:00:00-05:00",
       {1000 - 300 + 80 + 90, 2, {{"1", 700}, {"2", 80}, {"3", 90}}}, 3, 300, 2},
      // Only a queued void: the sums go below zero.
      {"2024-05-05T00:00:00-05:00", "2024-05-05T23:00:00-05:00", {-400, -1, {{"1", -400}}}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const auto got = pending(c.from, c.to);
    expect_sales(got.sales, c.sales, c.from);
    EXPECT_EQ(got.pending_sale_count, c.pending_sales) << c.from;
    EXPECT_EQ(got.expenses.total, c.expenses) << c.from;
    EXPECT_EQ(got.pending_expense_count, c.pending_expenses) << c.from;
  }
  // The unreadable expense date is skipped silently here, unlike in the summary, which logs such a
  // row.
  EXPECT_TRUE(warnings().empty());
}

TEST_F(PeriodTest, PendingAmountsReadNoSaleWhenNoSaleIsQueued) {
  // A broken hot table proves that no sale statement runs.
  exec("DROP TABLE sale_items");
  auto answer = get_pending_period_amounts("2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z");
  ASSERT_TRUE(answer.has_value()) << http::command_error_debug_fmt(answer.error());
  EXPECT_EQ(records::pending_period_amounts_to_json(*answer),
            R"({"sales":{"total":0,"saleCount":0,"byPaymentMethod":{}},"expenses":{"total":0,"byCategory":[]},)"
            R"("pendingSaleCount":0,"pendingExpenseCount":0})");

  // No sale "x" exists, but one queued sale row is enough to make the sale statement run, and it
  // now fails on the dropped table.
  queued("sale", "x", "create");
  auto failed = get_pending_period_amounts("2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), http::CommandError::unknown());
  EXPECT_TRUE(logged("Resumen del periodo — ventas de la tabla caliente: "));
}

TEST_F(PeriodTest, QueuedExpensesOfEqualTotalsListTheirCategoriesInIdOrder) {
  // Date order (the in-force listing's) puts "Insumos" first; the queued
  // expenses are totalled in id order, which puts "Arriendo" first.
  expense("q-b", 100, "2024-05-01T09:00:00-05:00", "Insumos");
  queued("expense", "q-b", "create");
  expense("q-a", 100, "2024-05-01T08:00:00-05:00", "Arriendo");
  queued("expense", "q-a", "create");
  queued("expense", "q-a", "create");  // two rows of one expense count it once
  const auto got = pending("2024-05-01T00:00:00-05:00", "2024-05-01T23:00:00-05:00");
  // Two distinct expenses from three queue rows.
  EXPECT_EQ(got.pending_expense_count, 2);
  EXPECT_EQ(got.expenses.by_category,
            (std::vector<records::CategoryTotal>{{"Arriendo", 100}, {"Insumos", 100}}));
}

TEST_F(PeriodTest, PendingSumsAreHeldAtTheEndsOfTheRange) {
  // One void brings the sum to -kMax, which is kMin + 1 and still fits. The second would pass the
  // lower end, so the result is held at kMin. The count isn't affected and reaches -2.
  archived_sale("v1", "2024-05-01T15:00:00+00:00", 1, kMax, 0);
  archived_sale("v2", "2024-05-01T16:00:00+00:00", 1, kMax, 0);
  queued("sale", "v1", "delete");
  queued("sale", "v2", "delete");
  expect_sales(pending("2024-05-01T00:00:00-05:00", "2024-05-01T23:00:00-05:00").sales, {kMin, -2, {{"1", kMin}}},
               "two voids");
}

}  // namespace
}  // namespace belmo::history
