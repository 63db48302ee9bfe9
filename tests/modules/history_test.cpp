// The sales history repository and the day totals, over the open business's
// sales.sqlite in a temporary folder, with the local zone fixed to
// America/Bogota (UTC-05:00 all year): the business day that starts at
// 03:00 local starts at 08:00 UTC.
#include "db/sales_database.hpp"
#include "modules/history/archive.hpp"
#include "modules/history/day_totals.hpp"
#include "modules/factories.hpp"
#include "modules/history/repository.hpp"
#include "history_db_fixture.hpp"
#include "support/settable_clock.hpp"
#include "util/business_day.hpp"
#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace belmo::history {
namespace {

using records::Destination;
using records::Sale;
using records::SaleItem;

// Text that does not parse marks the test as failed and gives a default instant, so the caller
// goes on without reading an empty result.
util::Instant history_at(std::string_view text) {
  auto parsed = util::parse_rfc3339(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(util::Instant{});
}

// The defaults make a sale that counts: status 1, payment method 0. The total is the sum of price
// times quantity, so lines of 3000 x 2 and 500 x 1 give 6500. It is plain arithmetic with no upper
// limit applied, so amounts passed here have to stay small.
SaleArchiveRecord archived(std::string id, std::string created_at, std::vector<SaleArchiveItem> items = {},
                           std::uint8_t status = 1, std::uint8_t method = 0) {
  SaleArchiveRecord record;
  record.id = std::move(id);
  record.created_at = std::move(created_at);
  record.items = std::move(items);
  record.status = status;
  record.payment_method = method;
  record.destination = Destination::Mesa;
  for (const auto& item : record.items) record.total += item.product_unit_price * item.quantity;
  return record;
}

// Lines are (unit price, quantity) pairs. The fixed time is 10:00 in Bogota on 10 March 2026, well
// inside that business day.
Sale sale(std::string id, std::uint8_t status, std::uint8_t method, std::vector<std::pair<std::uint32_t, std::uint16_t>> lines) {
  Sale s;
  s.id = std::move(id);
  s.created_at = "2026-03-10T15:00:00+00:00";
  s.status = status;
  s.payment_method = method;
  s.destination = Destination::Llevar;
  for (const auto& [price, quantity] : lines) {
    SaleItem item;
    item.product_id = "p";
    item.product_name = "Café";
    item.product_unit_price = price;
    item.quantity = quantity;
    item.total_price = 1;  // a stored total is never used
    item.status = 1;
    s.items.push_back(item);
  }
  return s;
}

// Each test gets the repository the application's own factory builds, on an empty sales.sqlite.
// Tests write through it or, for rows it would not produce, straight into the file on a second
// connection.
class HistoryTest : public test::HistoryDbTest {
 protected:
  // The base comes first, since it lays out the database and fixes the zone. The output is cleared
  // last, so that tests which expect exactly one console line do not count lines from the setup.
  void SetUp() override {
    HistoryDbTest::SetUp();
    auto opened = modules::build_sale_history_controller();
    ASSERT_TRUE(opened.has_value());
    repo_ = *opened;
    output().clear();
  }
  // The repository is let go before the base takes down the world it was built on, the reverse of
  // SetUp.
  void TearDown() override {
    repo_.reset();
    HistoryDbTest::TearDown();
  }

  SaleHistoryRepository& repo() { return *repo_; }

  // A bare archived sale row with its stored total.
  void seed_sale(const std::string& id, const std::string& created_at, std::int64_t total, int status = 1) {
    // The INSERT gives no UTC time: history_exec fills the compared times after a statement that
    // writes creation times. No lines are stored either, so a total seen in a month can only come
    // from the sale's own column.
    history_exec("INSERT INTO sales (id, created_at, status, payment_method, total, destination) VALUES ('" + id +
                 "', '" + created_at + "', " + std::to_string(status) + ", 0, " + std::to_string(total) +
                 ", 'Mesa')");
  }
  // An ASSERT returns only from this helper; after a failed archive the test itself carries on.
  void archive(const std::vector<SaleArchiveRecord>& records) {
    auto done = repo().archive_sales(records);
    ASSERT_TRUE(done.has_value());
  }
  // Keeps the order of the list, so comparing the ids checks the sorting as well as the choice of
  // sales.
  std::vector<std::string> ids_of(const std::vector<Sale>& sales) {
    std::vector<std::string> ids;
    for (const auto& s : sales) ids.push_back(s.id);
    return ids;
  }

  SharedSaleHistory repo_;
};

// ---- reading a day ----

TEST_F(HistoryTest, DaySalesCoverThe03To03WindowNewestFirstWithTheirItems) {
  // The window includes its start and excludes its end: "first" at 08:00:00 UTC is in, "next"
  // exactly a day later is out. "last" lies half a second before the end and must not be lost to
  // its fraction.
  archive({
      archived("before", "2026-03-10T07:59:59+00:00", {{"p0", "Té", 100, 1}}),      // 02:59:59 local: day before
      archived("first", "2026-03-10T08:00:00+00:00", {{"123", "7", 3000, 2}, {"p2", "Pan", 500, 1}}),
      archived("voided", "2026-03-10T20:00:00+00:00", {{"p1", "Café", 100, 1}}, 0),
      archived("bare", "2026-03-10T21:00:00+00:00"),
      archived("last", "2026-03-11T07:59:59.500+00:00", {{"p1", "Café", 100, 3}}),
      archived("next", "2026-03-11T08:00:00+00:00", {{"p1", "Café", 100, 1}}),
  });

  // 23:00 in Bogota on the 10th is already 04:00 UTC on the 11th, so a day taken from the UTC date
  // would give the wrong list.
  auto sales = repo().history_day_sales(history_at("2026-03-10T23:00:00-05:00"));
  ASSERT_TRUE(sales.has_value());
  // The day list keeps voided sales and sales without lines; it is the totals that leave voids
  // out.
  EXPECT_EQ(ids_of(*sales), (std::vector<std::string>{"last", "bare", "voided", "first"}));

  const Sale& first = sales->back();
  // The record carried no order number, yet the archived sale reads back with "1".
  EXPECT_EQ(first.order_number, std::optional<std::string>("1"));
  EXPECT_EQ(first.destination, Destination::Mesa);
  ASSERT_EQ(first.items.size(), 2u);
  // A numeric-looking product id and name come back as the texts they were.
  EXPECT_EQ(first.items[0].product_id, "123");
  EXPECT_EQ(first.items[0].product_name, "7");
  // The line total is worked out while archiving, 3000 x 2 = 6000; the archived item carries only
  // price and quantity.
  EXPECT_EQ(first.items[0].total_price, 6000u);
  EXPECT_EQ(first.items[0].sale_id, "first");
  EXPECT_EQ(first.items[1].product_id, "p2");
  // Index 1 is "bare" and index 2 is "voided" in the newest-first list checked above.
  EXPECT_TRUE((*sales)[1].items.empty());
  EXPECT_EQ((*sales)[2].status, 0);

  auto empty = repo().history_day_sales(history_at("2026-05-01T12:00:00+00:00"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(HistoryTest, TheDayIsTheLocalCalendarDateOfTheInstant) {
  archive({archived("a", "2026-03-11T06:30:00+00:00")});  // 01:30 local on the 11th: business day of the 10th
  // 01:30 local on the 11th names the calendar date 11, whose window starts at 03:00.
  auto of_eleventh = repo().history_day_sales(history_at("2026-03-11T06:30:00+00:00"));
  // The window of the 11th opens at 08:00 UTC and the sale was made at 06:30. Asking with a sale's
  // own instant therefore misses it when it was made between midnight and 03:00.
  ASSERT_TRUE(of_eleventh.has_value());
  EXPECT_TRUE(of_eleventh->empty());
  // 08:00 UTC is 03:00 local on the 10th, and that window stays open until 08:00 UTC on the 11th,
  // so it holds the sale.
  auto of_tenth = repo().history_day_sales(history_at("2026-03-10T08:00:00+00:00"));
  ASSERT_TRUE(of_tenth.has_value());
  EXPECT_EQ(ids_of(*of_tenth), std::vector<std::string>{"a"});
}

TEST_F(HistoryTest, ASkipped03StartsTheDayAtTheClockChange) {
  // Clocks jump from 03:00 to 04:00 on the second Sunday of March (8 March 2026).
  zone_.reset();
  // The number in such a zone text counts hours west of UTC: XST is UTC-03:00 and XDT UTC-02:00.
  // The jump at 03:00 local is thus 06:00 UTC, and since 03:00 does not exist that day, the window
  // opens there. It runs for 24 hours, so 05:59:59 UTC on the 9th is inside and 06:00 is not.
  zone_.emplace("XST3XDT,M3.2.0/3,M11.1.0/3");
  archive({archived("before", "2026-03-08T05:59:59+00:00"), archived("at-change", "2026-03-08T06:00:00+00:00"),
           archived("end", "2026-03-09T05:59:59+00:00"), archived("next", "2026-03-09T06:00:00+00:00")});
  auto sales = repo().history_day_sales(history_at("2026-03-08T15:00:00+00:00"));
  ASSERT_TRUE(sales.has_value());
  EXPECT_EQ(ids_of(*sales), (std::vector<std::string>{"end", "at-change"}));
}

// ---- archiving ----

TEST_F(HistoryTest, ArchivingTwiceKeepsOneSaleAndOneSetOfItems) {
  const auto record = archived("s1", "2026-03-10T15:00:00+00:00", {{"p1", "Café", 3000, 2}});
  archive({record});
  // The second record differs in its note and has one more line. None of that may reach the stored
  // sale: a known id makes the archive skip the record whole, its lines included.
  auto changed = record;
  changed.items.push_back({"p9", "Otro", 1, 1});
  changed.note = "otra";
  archive({changed});
  EXPECT_EQ(history_scalar("SELECT COUNT(*) FROM sales"), 1);
  EXPECT_EQ(history_scalar("SELECT COUNT(*) FROM sale_items"), 1);
  EXPECT_EQ(history_text("SELECT note FROM sales"), "<null>");
  EXPECT_EQ(history_scalar("SELECT total_price FROM sale_items"), 6000);
  EXPECT_EQ(history_scalar("SELECT status FROM sale_items"), 1);
  EXPECT_EQ(history_text("SELECT order_number FROM sales"), "1");
}

TEST_F(HistoryTest, ArchivingKeepsTimesAsGivenAndFillsAbsentIdAndTime) {
  // The quarter second shows that a missing creation time is taken from the clock with its
  // fraction, and not cut to whole seconds.
  clock(history_at("2026-03-10T15:00:00.250Z"));
  SaleArchiveRecord no_id;
  // Twice 4294967295 is 8589934590, which would wrap to 4294967294 in 32 bits. That is one below
  // the limit, so the check at the end can tell a held amount from a wrapped one.
  no_id.items = {{"p", "x", 4'294'967'295u, 2}};
  no_id.destination = Destination::Delivery;
  archive({archived("offset", "2026-03-10T10:00:00-05:00"), no_id});

  // The text given is kept for display, while the second column holds the same instant in UTC:
  // 10:00 at -05:00 is 15:00. Comparisons by time need that common form.
  EXPECT_EQ(history_text("SELECT created_at || ' ' || created_at_utc FROM sales WHERE id = 'offset'"),
            "2026-03-10T10:00:00-05:00 2026-03-10T15:00:00+00:00");
  const std::string id = history_text("SELECT id FROM sales WHERE id <> 'offset'");
  EXPECT_TRUE(util::is_uuid(id)) << id;
  EXPECT_EQ(history_text("SELECT created_at FROM sales WHERE id <> 'offset'"), "2026-03-10T15:00:00.250+00:00");
  EXPECT_EQ(history_text("SELECT destination FROM sales WHERE id <> 'offset'"), "Delivery");
  // A payment method that was not given is stored as NULL, not as method 0.
  EXPECT_EQ(history_text("SELECT payment_method FROM sales WHERE id <> 'offset'"), "<null>");
  // A line beyond 32 bits is held at the largest amount, not wrapped.
  EXPECT_EQ(history_scalar("SELECT total_price FROM sale_items"), 4'294'967'295);
}

TEST_F(HistoryTest, AFailingRecordLeavesNothingOfTheCall) {
  // The trigger refuses only the third record, so "a" and "b" are already inserted when the call
  // fails. Finding no sale and no item afterwards proves that one transaction spans the whole
  // call.
  history_exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON sales WHEN NEW.id = 'bad' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto done = repo().archive_sales({archived("a", "2026-03-10T15:00:00+00:00", {{"p", "x", 1, 1}}),
                                    archived("b", "2026-03-10T16:00:00+00:00"),
                                    archived("bad", "2026-03-10T17:00:00+00:00")});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), http::CommandError::unknown());
  EXPECT_EQ(history_scalar("SELECT COUNT(*) FROM sales"), 0);
  EXPECT_EQ(history_scalar("SELECT COUNT(*) FROM sale_items"), 0);
  const auto lines = output().plain_lines(support::CapturedOutput::Stream::Err);
  ASSERT_EQ(lines.size(), 1u);
  // 1811 is SQLite's extended result code for a constraint raised by a trigger, so the console
  // line must show the extended code and not the plain 19.
  EXPECT_EQ(lines[0], "Insert sale error: error returned from database: (code: 1811) refused");
}

TEST_F(HistoryTest, ArchivedDayReadsBackAsItWasSold) {
  // The lines come to 3000 x 2 + 500 x 1 = 6500, while the helper sets each stored line total to
  // 1. A record total of 2 would mean that those were summed instead.
  Sale s = sale("s1", 1, 3, {{3000, 2}, {500, 1}});
  s.note = "sin azúcar";
  s.order_number = "42";
  s.electronic_invoice_id = "fe-1";
  s.credit_note_status = "pending";
  const SaleArchiveRecord record = sale_archive_record_from_sale(s);
  EXPECT_EQ(record.total, 6500u);
  EXPECT_EQ(record.payment_method, std::optional<std::uint8_t>(3));

  ASSERT_TRUE(archive_day_sales(repo(), {s}).has_value());
  auto back = repo().history_day_sales(history_at("2026-03-10T15:00:00+00:00"));
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 1u);
  Sale expected = s;
  // Not everything survives the archive: the order number "42" reads back as "1".
  expected.order_number = "1";
  // Item ids are taken from what was read, since the test cannot foresee them. The sale id and the
  // line totals are set to what archiving has to write, so they are still checked by the
  // comparison.
  for (std::size_t i = 0; i < expected.items.size(); ++i) {
    expected.items[i].id = (*back)[0].items[i].id;
    expected.items[i].sale_id = "s1";
    expected.items[i].total_price = expected.items[i].product_unit_price * expected.items[i].quantity;
  }
  EXPECT_EQ((*back)[0], expected);
  EXPECT_EQ(history_scalar("SELECT total FROM sales"), 6500);
}

// ---- the month ----

TEST_F(HistoryTest, MonthTotalsGroupBusinessDaysOfTheMonthWithoutVoids) {
  seed_sale("feb-last", "2026-03-01T07:59:00+00:00", 200);  // 02:59 on 1 March: February's 28th
  seed_sale("mar-first", "2026-03-01T08:00:00+00:00", 100);
  // 07:00 UTC on the 16th is 02:00 local, and three hours less is 23:00 on the 15th. The two sales
  // therefore share a day: 50 + 70 = 120.
  seed_sale("mid-a", "2026-03-15T14:00:00+00:00", 50);
  seed_sale("mid-b", "2026-03-16T07:00:00+00:00", 70);  // 02:00 on the 16th: the 15th
  seed_sale("voided", "2026-03-15T15:00:00+00:00", 1000, 0);
  seed_sale("server-voided", "2026-03-20T15:00:00+00:00", 1000, 2);
  seed_sale("edge", "2026-04-01T07:59:59.500+00:00", 300);  // 02:59:59.5 on 1 April: 31 March
  seed_sale("april", "2026-04-01T08:00:00+00:00", 400);

  auto march = repo().history_month_totals(history_at("2026-03-20T12:00:00+00:00"));
  ASSERT_TRUE(march.has_value());
  // Three rows, not four: 20 March has only a sale voided by the server, and a day with no
  // counting sale gets no row.
  ASSERT_EQ(march->size(), 3u);
  const std::vector<std::pair<std::string, std::uint32_t>> expected = {
      {"2026-03-31", 300}, {"2026-03-15", 120}, {"2026-03-01", 100}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Sale& day = (*march)[i];
    EXPECT_EQ(day.created_at.substr(0, 10), expected[i].first);
    // 19 characters is a local date and time to the second, with no fraction and no offset, so
    // this text is not in the form of a sale's usual creation time.
    EXPECT_EQ(day.created_at.size(), 19u) << day.created_at;
    // Each day is returned in the shape of a sale with one line of quantity 1, whose price and
    // total both carry the day's sum. The id and order number are empty texts, as the row stands
    // for no single sale.
    ASSERT_EQ(day.items.size(), 1u);
    EXPECT_EQ(day.items[0].product_unit_price, expected[i].second);
    EXPECT_EQ(day.items[0].total_price, expected[i].second);
    EXPECT_EQ(day.items[0].quantity, 1);
    EXPECT_EQ(day.status, 1);
    EXPECT_EQ(day.destination, Destination::Llevar);
    EXPECT_EQ(day.id, "");
    EXPECT_EQ(day.order_number, std::optional<std::string>(""));
  }

  // The sale of 02:59 local on 1 March shows up here and was absent from March, so neighbouring
  // months neither share a sale nor drop one.
  auto february = repo().history_month_totals(history_at("2026-02-10T12:00:00+00:00"));
  ASSERT_TRUE(february.has_value());
  ASSERT_EQ(february->size(), 1u);
  EXPECT_EQ((*february)[0].created_at.substr(0, 10), "2026-02-28");
  EXPECT_EQ((*february)[0].items[0].total_price, 200u);
}

// The month's end has to carry into the next year. 02:59:59 local on 1 January less three hours is
// 23:59:59 on 31 December, so the first sale belongs to December and the second, one second later,
// to January.
TEST_F(HistoryTest, DecemberEndsAtTheFirstBusinessDayOfJanuary) {
  seed_sale("dec", "2027-01-01T07:59:59+00:00", 10);  // 02:59:59 local on 1 January
  seed_sale("jan", "2027-01-01T08:00:00+00:00", 20);
  auto december = repo().history_month_totals(history_at("2026-12-05T12:00:00+00:00"));
  ASSERT_TRUE(december.has_value());
  ASSERT_EQ(december->size(), 1u);
  EXPECT_EQ((*december)[0].created_at.substr(0, 10), "2026-12-31");
  EXPECT_EQ((*december)[0].items[0].total_price, 10u);
  auto january = repo().history_month_totals(history_at("2027-01-05T12:00:00+00:00"));
  ASSERT_TRUE(january.has_value());
  ASSERT_EQ(january->size(), 1u);
  EXPECT_EQ((*january)[0].items[0].total_price, 20u);
}

TEST_F(HistoryTest, MonthTotalsFailOnACreationTimeSqliteCannotRead) {
  // One unreadable time fails the whole month instead of being left out, which would show a total
  // that is too low without a word.
  seed_sale("odd", "2026-03-10Tgarbage", 10);
  auto march = repo().history_month_totals(history_at("2026-03-20T12:00:00+00:00"));
  ASSERT_FALSE(march.has_value());
  EXPECT_EQ(march.error(), http::CommandError::unknown());
  const auto lines = output().plain_lines(support::CapturedOutput::Stream::Err);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Get all sales has error: ")) << lines[0];
}

// Where the zone keeps one offset over a month the days are taken with that
// offset, elsewhere with SQLite's 'localtime'; either way the rows are those
// of the plain 'localtime' grouping, the time shown included. Zones: fixed,
// fixed with a half-hour, and with clock changes in March and October or
// November; and a month past 2037.
TEST_F(HistoryTest, MonthTotalsAreThoseOfTheLocaltimeGroupingInEveryZone) {
  // The local time less three hours turns a 03:00 to 03:00 day into a calendar date to group by.
  // local_day is a bare column in a grouped query, so its time of day comes from whichever row
  // SQLite takes for the group, and the repository has to show that same one.
  constexpr std::string_view kReference =
      "SELECT datetime(created_at_utc, 'localtime', '-3 hours') AS local_day, "
      "CAST(CAST(SUM(total) AS REAL) AS INTEGER) FROM sales "
      "WHERE created_at_utc >= ? AND created_at_utc < ? AND status NOT IN (0, 2) "
      "GROUP BY DATE(local_day) ORDER BY local_day DESC;";
  // Signs in these texts count westwards: IST-5:30 is UTC+05:30 and CET-1 is UTC+01:00, so the
  // list covers both sides of UTC.
  const std::vector<std::string> zones = {"America/Bogota", "IST-5:30", "XST3XDT,M3.2.0/3,M11.1.0/3",
                                          "CET-1CEST,M3.5.0,M10.5.0/3"};
  // March holds the spring change of both changing zones, October the autumn change of CET and
  // November that of XST, which in 2026 falls on the 1st, the very edge of the month. The others
  // keep one offset throughout.
  const std::vector<std::chrono::year_month_day> months = {
      std::chrono::year{2026} / 2 / 1,  std::chrono::year{2026} / 3 / 1, std::chrono::year{2026} / 4 / 1,
      std::chrono::year{2026} / 10 / 1, std::chrono::year{2026} / 11 / 1, std::chrono::year{2040} / 7 / 1};
  for (const std::string& zone : zones) {
    zone_.reset();
    zone_.emplace(zone.c_str());
    // A sale every 7 h 13 min from five days before each month to five days
    // into the next one, and texts in other forms than the stored one, which
    // still group by their instant.
    std::string rows = "DELETE FROM sales; BEGIN;";
    // Rows are gathered into one script because history_exec opens a connection on each call. At
    // 137 sales a month and six months, a zone takes more than 800 inserts, all in one
    // transaction.
    const auto add = [&rows](const std::string& id, const std::string& created_at, int total, int status) {
      rows += "INSERT INTO sales (id, created_at, status, payment_method, total, destination) VALUES ('" + id +
              "', '" + created_at + "', " + std::to_string(status) + ", 0, " + std::to_string(total) + ", 'Mesa');";
    };
    // Runs on across the months. Their spans overlap, so a number that restarted would repeat an
    // id.
    int n = 0;
    for (const auto& month : months) {
      const util::Instant start = util::shifted(business_day_start(month), -std::chrono::hours{24 * 5});
      // 41 days from a start five days early reach 36 days past the first, so even a month of 31
      // days is overrun by five.
      const util::Instant end = util::shifted(start, std::chrono::hours{24 * 41});
      // 433 minutes do not divide a day evenly, so the times drift and fall on either side of
      // 03:00 as the month goes on.
      for (auto t = start; t < end; t = util::shifted(t, std::chrono::minutes{433})) {
        ++n;
        // Every sixth sale is voided and, of the rest, every eleventh is voided by the server: 6
        // gives 0, 11 gives 2 and 66 gives 0. Totals vary from 100 to 116, so a sale put in the
        // wrong day is likely to change the sums.
        add(fmt::format("s{}", n), util::to_rfc3339(t), 100 + n % 17, n % 6 == 0 ? 0 : n % 11 == 0 ? 2 : 1);
      }
    }
    add("spaced", "2026-03-10 15:00:00", 5, 1);
    add("offset", "2026-03-10T23:30:00-05:00", 7, 1);
    add("fraction", "2026-11-01T06:59:59.999+00:00", 9, 1);
    history_exec(rows + "COMMIT;");
    for (const auto& month : months) {
      // 31 days after the first of a month is always in the next one, 1 February giving 4 March.
      // Only its year and month are used, with the day set back to 1.
      const auto next = std::chrono::year_month_day{std::chrono::sys_days{month} + std::chrono::days{31}};
      const std::string from = util::to_rfc3339(business_day_start(month));
      const std::string to = util::to_rfc3339(business_day_start(next.year() / next.month() / 1));
      auto connection = history_db();
      auto expected = connection.query_all(
          kReference, [](const db::Row& row) { return std::make_pair(row.text(0), row.int64(1)); }, from, to);
      ASSERT_TRUE(expected.has_value());
      // The middle of the month is asked for, so that no zone offset and no 03:00 edge can move
      // the request into a neighbouring month.
      auto got = repo().history_month_totals(util::shifted(business_day_start(month), std::chrono::hours{24 * 14}));
      ASSERT_TRUE(got.has_value()) << zone;
      std::vector<std::pair<std::string, std::int64_t>> shown;
      for (const Sale& day : *got) shown.emplace_back(day.created_at, day.items.at(0).total_price);
      EXPECT_EQ(shown, *expected) << zone << " " << from;
      // Guards against two lists that agree because both are nearly empty. With a sale about every
      // seven hours, even February should fill nearly all its 28 days.
      EXPECT_GT(shown.size(), 25u) << zone << " " << from;
    }
  }
}

// ---- daily_totals ----

TEST_F(HistoryTest, DayRowsMoveThroughTheirStates) {
  clock(history_at("2026-03-12T10:00:00+00:00"));
  // Two layers: the call succeeds, and the optional inside it is empty because the day has no row.
  EXPECT_EQ(repo().day_status("2026-03-10").value(), std::nullopt);
  EXPECT_EQ(repo().daily_total("2026-03-10").value(), std::nullopt);
  // Recording a day that has no row is a silent success.
  ASSERT_TRUE(repo().set_day_reconcile_result({"2026-03-10", true, 5, std::nullopt}).has_value());

  // The fields are the day, the amounts by payment method, the update time, the total and the sale
  // count. A new row starts as "archived".
  ASSERT_TRUE(repo().upsert_daily_total({"2026-03-10", R"({"0":100})", "2026-03-11T09:00:00+00:00", 100, 1}).has_value());
  EXPECT_EQ(repo().day_status("2026-03-10").value(), std::optional<std::string>("archived"));

  // The fields are the day, whether the figures agreed, the server's total and an error. Agreement
  // sets both times from the clock, which stands at 10:00.
  ASSERT_TRUE(repo().set_day_reconcile_result({"2026-03-10", true, 100, std::nullopt}).has_value());
  EXPECT_EQ(repo().day_status("2026-03-10").value(), std::optional<std::string>("verified"));
  EXPECT_EQ(history_text("SELECT verified_at FROM daily_totals"), "2026-03-12T10:00:00+00:00");
  EXPECT_EQ(history_text("SELECT last_reconcile_at FROM daily_totals"), "2026-03-12T10:00:00+00:00");

  // New figures on a verified day keep it verified.
  ASSERT_TRUE(repo().upsert_daily_total({"2026-03-10", R"({"1":250})", "2026-03-12T11:00:00+00:00", 250, 2}).has_value());
  auto summary = repo().daily_total("2026-03-10").value();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->business_day, "2026-03-10");
  EXPECT_EQ(summary->total, 250u);
  EXPECT_EQ(summary->sale_count, 2u);
  EXPECT_EQ(summary->by_payment, R"({"1":250})");
  EXPECT_EQ(summary->status, "verified");
  EXPECT_TRUE(summary->detail_available);
  // The update time is the caller's 11:00, not the clock's 10:00, unlike the times written by a
  // reconciliation.
  EXPECT_EQ(history_text("SELECT updated_at FROM daily_totals"), "2026-03-12T11:00:00+00:00");

  // Verified absent: only the bookkeeping changes; no server total keeps the stored one.
  ASSERT_TRUE(repo().set_day_reconcile_result({"2026-03-10", std::nullopt, std::nullopt, "HTTP 503"}).has_value());
  EXPECT_EQ(repo().day_status("2026-03-10").value(), std::optional<std::string>("verified"));
  EXPECT_EQ(history_scalar("SELECT server_total FROM daily_totals"), 100);
  // The attempt made before the row existed was not counted, so this is the second: one that
  // agreed and one that failed with HTTP 503.
  EXPECT_EQ(history_scalar("SELECT reconcile_attempts FROM daily_totals"), 2);
  EXPECT_EQ(history_text("SELECT last_reconcile_error FROM daily_totals"), "HTTP 503");

  // A disagreement takes the verification back, its time included. Passing no error clears the
  // earlier one, and the server's total is replaced because one was given this time.
  ASSERT_TRUE(repo().set_day_reconcile_result({"2026-03-10", false, 90, std::nullopt}).has_value());
  EXPECT_EQ(repo().day_status("2026-03-10").value(), std::optional<std::string>("mismatch"));
  EXPECT_EQ(history_text("SELECT verified_at FROM daily_totals"), "<null>");
  EXPECT_EQ(history_text("SELECT last_reconcile_error FROM daily_totals"), "<null>");
  EXPECT_EQ(history_scalar("SELECT server_total FROM daily_totals"), 90);
  EXPECT_EQ(history_scalar("SELECT reconcile_attempts FROM daily_totals"), 3);
}

TEST_F(HistoryTest, DailyTotalHoldsStoredFiguresWithin32Bits) {
  // Written with SQL because the upsert takes amounts that already fit. A negative total reads as
  // 0 and 5000000000 as 4294967295, so an odd row does not make the read fail.
  history_exec("INSERT INTO daily_totals (business_day, total, sale_count, by_payment, status, updated_at) VALUES "
               "('2026-03-01', -5, 3, '{}', 'archived', 'x'), ('2026-03-02', 5000000000, 1, '{}', 'mismatch', 'x')");
  EXPECT_EQ(repo().daily_total("2026-03-01").value()->total, 0u);
  EXPECT_EQ(repo().daily_total("2026-03-02").value()->total, 4'294'967'295u);
}

TEST_F(HistoryTest, VerifiedDaysBeforeTheCutOffAscending) {
  history_exec("INSERT INTO daily_totals (business_day, total, sale_count, by_payment, status, updated_at) VALUES "
               "('2026-03-09', 0, 0, '{}', 'verified', 'x'), ('2026-03-10', 0, 0, '{}', 'verified', 'x'), "
               "('2026-03-02', 0, 0, '{}', 'verified', 'x'), ('2026-03-05', 0, 0, '{}', 'mismatch', 'x'), "
               "('2026-03-04', 0, 0, '{}', 'compacted', 'x'), ('2026-03-03', 0, 0, '{}', 'archived', 'x')");
  // The cut-off itself is left out, though 10 March is verified, and so are the days in the other
  // three states. The rows were inserted out of order, so the ascending result comes from sorting.
  EXPECT_EQ(repo().verified_days_before("2026-03-10").value(), (std::vector<std::string>{"2026-03-02", "2026-03-09"}));
  EXPECT_TRUE(repo().verified_days_before("2026-03-02").value().empty());
}

TEST_F(HistoryTest, CompactingRemovesTheSalesAndKeepsTheFigures) {
  clock(history_at("2026-03-20T10:00:00+00:00"));
  // Four lines over three sales: compacting "a" and "b" must take three lines with them and leave
  // the one of "other".
  archive({archived("a", "2026-03-10T15:00:00+00:00", {{"p", "x", 100, 1}}),
           archived("b", "2026-03-10T16:00:00+00:00", {{"p", "x", 200, 1}, {"q", "y", 1, 1}}),
           archived("other", "2026-03-11T16:00:00+00:00", {{"p", "x", 300, 1}})});
  ASSERT_TRUE(repo().upsert_daily_total({"2026-03-10", R"({"0":300})", "t", 300, 2}).has_value());
  ASSERT_TRUE(repo().set_day_reconcile_result({"2026-03-10", true, 300, std::nullopt}).has_value());

  // The count is of sales removed, not of ids given: "missing" matches nothing and is no error.
  EXPECT_EQ(repo().compact_day("2026-03-10", {"a", "b", "missing"}).value(), 2u);
  EXPECT_EQ(history_scalar("SELECT COUNT(*) FROM sales"), 1);
  EXPECT_EQ(history_scalar("SELECT COUNT(*) FROM sale_items"), 1);
  auto summary = repo().daily_total("2026-03-10").value();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->status, "compacted");
  EXPECT_FALSE(summary->detail_available);
  EXPECT_EQ(summary->total, 300u);
  EXPECT_EQ(history_text("SELECT updated_at FROM daily_totals"), "2026-03-20T10:00:00+00:00");

  auto march = repo().history_month_totals(history_at("2026-03-20T12:00:00+00:00"));
  ASSERT_TRUE(march.has_value());
  // The month is summed from the sales still stored, not from daily_totals, so a compacted day
  // drops out of it although its own row keeps the 300.
  ASSERT_EQ(march->size(), 1u);
  EXPECT_EQ((*march)[0].created_at.substr(0, 10), "2026-03-11");

  ASSERT_TRUE(repo().upsert_daily_total({"2026-03-11", "{}", "t", 0, 0}).has_value());
  // With no ids the day is marked all the same, and its sale "other" stays. Sales are removed by
  // the ids given, not by the day, so the caller must pass the full list. The day was only
  // "archived" here, so this call does not insist on a verified one.
  EXPECT_EQ(repo().compact_day("2026-03-11", {}).value(), 0u);
  EXPECT_EQ(repo().day_status("2026-03-11").value(), std::optional<std::string>("compacted"));
  EXPECT_EQ(history_scalar("SELECT COUNT(*) FROM sales"), 1);
}

TEST_F(HistoryTest, FailuresPrintTheirLabelAndGiveUnknown) {
  // With the table gone each statement on it fails, which reaches the error path of each call
  // below without a fault made for it.
  history_exec("DROP TABLE daily_totals");
  struct Case {
    std::function<bool()> call;
    std::string label;
  };
  const std::vector<Case> cases = {
      {[&] { return repo().day_status("d").has_value(); }, "Get daily status error: "},
      {[&] { return repo().daily_total("d").has_value(); }, "Get daily summary error: "},
      {[&] { return repo().upsert_daily_total({"d", "{}", "t", 0, 0}).has_value(); }, "Upsert daily_total error: "},
      {[&] { return repo().set_day_reconcile_result({"d", true, 1, std::nullopt}).has_value(); },
       "Record reconciliation error: "},
      {[&] { return repo().verified_days_before("d").has_value(); }, "Get compactable days error: "},
      {[&] { return repo().compact_day("d", {"x"}).has_value(); }, "Mark day compacted error: "},
  };
  for (const auto& c : cases) {
    // Cleared for each case so that the single line expected below belongs to this call alone; a
    // failure must be printed once, not again on its way up.
    output().clear();
    EXPECT_FALSE(c.call()) << c.label;
    const auto lines = output().plain_lines(support::CapturedOutput::Stream::Err);
    ASSERT_EQ(lines.size(), 1u) << c.label;
    EXPECT_EQ(lines[0], c.label + "error returned from database: (code: 1) no such table: daily_totals");
  }
  // Still succeeds without daily_totals, so it does not depend on that table.
  EXPECT_TRUE(repo().history_noop().has_value());
}

// ---- day totals ----

TEST_F(HistoryTest, RecomputeWritesTheFiguresOfTheCountingSales) {
  clock(history_at("2026-03-11T09:00:00+00:00"));
  struct Case {
    const char* name;
    std::vector<Sale> sales;
    std::uint32_t total;
    std::uint32_t count;
    std::string by_payment;
  };
  // All cases write the same day, each over the row of the one before, so figures left from an
  // earlier case would show. Keys are ordered as text, which puts "10" before "2", and method 2
  // adds up to 5 + 1 = 6. A sale without lines still counts, with its method at 0. Two sales of
  // 4000000000 are held at 4294967295 in the total and in the method's amount alike.
  const std::vector<Case> cases = {
      {"empty", {}, 0, 0, "{}"},
      {"all voided", {sale("a", 0, 1, {{100, 1}}), sale("b", 2, 1, {{100, 1}})}, 0, 0, "{}"},
      {"price times quantity, stored totals ignored", {sale("a", 1, 0, {{3000, 2}})}, 6000, 1, R"({"0":6000})"},
      {"a counting sale without items", {sale("a", 1, 4, {}), sale("b", 1, 0, {{10, 1}})}, 10, 2, R"({"0":10,"4":0})"},
      {"keys in text order", {sale("a", 1, 2, {{5, 1}}), sale("b", 1, 10, {{7, 1}}), sale("c", 1, 2, {{1, 1}})}, 13, 3,
       R"({"10":7,"2":6})"},
      {"held at the largest amount",
       {sale("a", 1, 0, {{4'000'000'000u, 1}}), sale("b", 1, 0, {{4'000'000'000u, 1}})},
       4'294'967'295u, 2, R"({"0":4294967295})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(recompute_daily_total(repo(), "2026-03-10", c.sales).has_value()) << c.name;
    auto summary = repo().daily_total("2026-03-10").value();
    ASSERT_TRUE(summary.has_value()) << c.name;
    EXPECT_EQ(summary->total, c.total) << c.name;
    EXPECT_EQ(summary->sale_count, c.count) << c.name;
    EXPECT_EQ(summary->by_payment, c.by_payment) << c.name;
    EXPECT_EQ(summary->status, "archived") << c.name;
  }
  EXPECT_EQ(history_text("SELECT updated_at FROM daily_totals"), "2026-03-11T09:00:00+00:00");
}

TEST_F(HistoryTest, RecomputingAReconciledDayKeepsItsState) {
  ASSERT_TRUE(recompute_daily_total(repo(), "2026-03-10", {sale("a", 1, 0, {{100, 1}})}).has_value());
  ASSERT_TRUE(repo().set_day_reconcile_result({"2026-03-10", true, 100, std::nullopt}).has_value());
  // The only sale is now voided, so the total falls to 0. The state and the server's 100 stay as
  // they were: recomputing writes figures and leaves judging them to the next reconciliation.
  ASSERT_TRUE(recompute_daily_total(repo(), "2026-03-10", {sale("a", 0, 0, {{100, 1}})}).has_value());
  auto summary = repo().daily_total("2026-03-10").value();
  EXPECT_EQ(summary->status, "verified");
  EXPECT_EQ(summary->total, 0u);
  EXPECT_EQ(history_scalar("SELECT server_total FROM daily_totals"), 100);
}

TEST_F(HistoryTest, SalesResumeReadsTheDayFromItsStart) {
  archive({archived("a", "2026-03-10T08:00:00+00:00"), archived("b", "2026-03-11T07:00:00+00:00")});
  auto start = util::business_day_bounds("2026-03-10");
  ASSERT_TRUE(start.has_value());
  // Only the start is passed on. It is 03:00 local on the 10th and so names that date, whose
  // window still holds "b" at 02:00 local on the 11th.
  auto sales = sales_resume_day_sales(repo(), start->first);
  ASSERT_TRUE(sales.has_value());
  EXPECT_EQ(ids_of(*sales), (std::vector<std::string>{"b", "a"}));
}

// Every sale built here has the id "r", so cases with two of them also show that sales are counted
// without comparing ids.
records::SaleBootstrap remote(std::optional<std::uint8_t> status, std::uint8_t method,
                              std::vector<records::SaleBootstrapItem> items) {
  return records::SaleBootstrap{
      .id = "r", .created_at = "2026-03-10T15:00:00Z", .payment_method = method, .items = std::move(items), .status = status};
}

// Differs from the recompute above in one rule: a sale without lines is skipped here, so method 3
// does not appear with 0. A sale with no status counts like one with status 1.
TEST(DayTotalsFromSales, CountsTheRemoteSalesThatHaveItems) {
  struct Case {
    const char* name;
    std::vector<records::SaleBootstrap> sales;
    DayTotals expected;
  };
  // The expected values are total, count and amounts by method. In the case of two methods, 7 x 3
  // = 21 and 5 x 1 = 5 make 26; in the last, three times 4294967295 is held at that value.
  const std::vector<Case> cases = {
      {"empty", {}, {0, 0, "{}"}},
      {"no status counts", {remote(std::nullopt, 1, {{"p", "x", 3000, 2}})}, {6000, 1, R"({"1":6000})"}},
      {"voided and itemless skipped",
       {remote(0, 1, {{"p", "x", 5, 1}}), remote(2, 1, {{"p", "x", 5, 1}}), remote(1, 3, {})},
       {0, 0, "{}"}},
      {"keys in text order", {remote(1, 2, {{"p", "x", 5, 1}}), remote(1, 10, {{"p", "x", 7, 3}})}, {26, 2, R"({"10":21,"2":5})"}},
      {"held at the largest amount", {remote(1, 0, {{"p", "x", 4'294'967'295u, 3}})}, {4'294'967'295u, 1, R"({"0":4294967295})"}},
  };
  for (const auto& c : cases) EXPECT_EQ(day_totals_from_sales(c.sales), c.expected) << c.name;
}

TEST(ByPaymentJson, WritesCompactMembersInTextOrder) {
  EXPECT_EQ(by_payment_json({}), "{}");
  // The order is that of the keys as text, so 10 stands before 2, and a method with amount 0 is
  // still written.
  EXPECT_EQ(by_payment_json({{10, 1}, {2, 3}, {0, 0}}), R"({"0":0,"10":1,"2":3})");
}

}  // namespace
}  // namespace belmo::history
