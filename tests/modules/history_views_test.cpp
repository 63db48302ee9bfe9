// The history views over a real sales.sqlite and the fake backend: the date
// argument, the day key and its noon, the day view (local, compacted and
// asked from the backend, the backend unreachable, the credit-note refresh
// landing in sales.sqlite), the remote day probe, and the audit log's path.
#include "modules/history/audit_log.hpp"
#include "modules/history/views.hpp"

#include "modules/history_views_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace belmo::history::test {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

// An unreadable text is recorded as a test failure, yet the caller still gets a default instant.
// EXPECT is used because ASSERT can't return from a function that yields a value.
util::Instant views_at(std::string_view text) {
  auto parsed = util::parse_rfc3339(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(util::Instant{});
}

// ---- the date argument and the day's noon ----

TEST(HistoryDate, ReadsDateTimesWithAnOffsetOnly) {
  struct Case {
    const char* text;
    // Empty when the text must be refused. Otherwise it is the expected moment, compared as an
    // instant, so the offset the text was written with doesn't matter.
    std::optional<const char*> instant;  // as strict RFC 3339 UTC
  };
  // The first four have no offset and are refused, even the otherwise complete
  // "2024-03-05T13:00:00". The rest show the tolerated spellings: a space or lowercase t as
  // separator, UTC in either case, trailing blanks and fractional seconds. 08:00 at -05:00 is
  // 13:00Z.
  const std::vector<Case> cases = {
      {"2024-03-05", std::nullopt},
      {"2024-03-05T13:00:00", std::nullopt},
      {"05/03/2024 13:00", std::nullopt},
      {"", std::nullopt},
      {"2024-03-05 08:00:00-05:00", "2024-03-05T13:00:00Z"},
      {"2024-03-05t13:00:00UTC", "2024-03-05T13:00:00Z"},
      {"2024-03-05T13:00:00utc  ", "2024-03-05T13:00:00Z"},
      {"2024-03-05T13:00:00.250Z", "2024-03-05T13:00:00.250Z"},
  };
  for (const Case& c : cases) {
    const auto read = read_history_date(c.text);
    if (!c.instant) {
      EXPECT_FALSE(read.has_value()) << c.text;
    } else {
      ASSERT_TRUE(read.has_value()) << c.text;
      EXPECT_EQ(*read, views_at(*c.instant)) << c.text;
    }
  }
}

// The noon is taken in UTC, not in the Bogota zone: 12:00Z is 07:00 local, inside the business day
// that starts at 08:00Z the day before local noon would suggest only if shifted by the offset.
TEST(HistoryDate, NoonOfADayKeyIsMiddayUtcAndAnUnreadableDayIsUnknown) {
  auto noon = business_day_noon("2024-03-05");
  ASSERT_TRUE(noon.has_value());
  EXPECT_EQ(util::unix_millis(*noon), kDayNoonMs);

  // Must be alive before the call, since the invalid-day message is written to the error stream
  // while business_day_noon runs.
  support::CapturedOutput output;
  // The key has the right shape but names no real date: February 2024 ends on the 29th.
  auto bad = business_day_noon("2024-02-30");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is(http::CommandError::Kind::Unknown));
  EXPECT_THAT(output.err(), HasSubstr("Día contable inválido '2024-02-30': "));
}

// ---- the day view ----

TEST_F(HistoryViewsTest, ALocalDayIsShownWithoutAskingTheBackendWhateverItsStatus) {
  archive_sale("s1");
  // Compacted is the one status that sends an empty day to the backend, so it is the one that
  // proves local rows take precedence. The sale's 15:00Z is 10:00 local, well inside the day.
  set_day(kDay, "compacted");
  auto sales = sales_by_day(repo(), views_at(kDayDate));
  ASSERT_TRUE(sales.has_value());
  ASSERT_EQ(sales->size(), 1u);
  EXPECT_EQ((*sales)[0].id, "s1");
  EXPECT_EQ(day_requests(), 0u);
}

TEST_F(HistoryViewsTest, AnEmptyDayThatIsNotCompactedIsEmptyWithoutARequest) {
  // The empty string stands for a day with no daily_totals row at all. It has to come first,
  // because set_day replaces the row and nothing here deletes it.
  for (const char* status : {"", "archived", "verified", "mismatch"}) {
    if (*status != '\0') set_day(kDay, status);
    auto sales = sales_by_day(repo(), views_at(kDayDate));
    ASSERT_TRUE(sales.has_value()) << status;
    EXPECT_TRUE(sales->empty()) << status;
  }
  // Checked after the loop, so a request made under any of the four states would show up.
  EXPECT_EQ(day_requests(), 0u);
}

TEST_F(HistoryViewsTest, AnEmptyCompactedDayIsAskedFromTheBackendOnceAtItsNoon) {
  set_day(kDay, "compacted");
  // Sent without status or destination to exercise the defaults, 1 and Llevar. It names an invoice
  // but flags it as not active, so the id must be dropped.
  server_sale({{"id", "r1"},
               {"createdAt", "2024-03-05T15:00:00Z"},
               {"paymentMethod", 1},
               {"electronicInvoiceId", "fe-9"},
               {"hasActiveElectronicInvoice", false},
               {"items", {{{"productId", "p1"}, {"productName", "Café"}, {"productUnitPrice", 2500}, {"quantity", 3}}}}});
  server_sale({{"id", "r2"}, {"createdAt", "2024-03-05T16:00:00Z"}, {"destination", "Mesa"}, {"items", Json::array()}});
  // Status 2 must come back as 0, and the invoice id must survive because no
  // hasActiveElectronicInvoice flag denies it.
  server_sale({{"id", "r3"},
               {"createdAt", "2024-03-05T17:00:00Z"},
               {"destination", "Delivery"},
               {"status", 2},
               {"electronicInvoiceId", "fe-3"},
               {"items", {{{"productId", "p2"}, {"productName", "Pan"}, {"productUnitPrice", 500}, {"quantity", 1}}}}});
  // 09:00Z is 04:00 local on March 6, past the 08:00Z boundary, so this sale belongs to the next
  // business day.
  server_sale({{"id", "other-day"},
               {"createdAt", "2024-03-06T09:00:00Z"},
               {"items", {{{"productId", "p1"}, {"productName", "Café"}, {"productUnitPrice", 1}, {"quantity", 1}}}}});

  auto sales = sales_by_day(repo(), views_at(kDayDate));
  ASSERT_TRUE(sales.has_value());
  const auto requests = backend_.requests("GET", "sales-resumen/by-day/{ms}");
  ASSERT_EQ(requests.size(), 1u);
  // The view was given 13:00 local, which is 18:00Z, but the request carries 12:00Z of the day
  // key: any moment of the same business day asks for the same instant.
  EXPECT_EQ(requests[0].path, "/api/sales-resumen/by-day/" + std::to_string(kDayNoonMs));

  ASSERT_EQ(sales->size(), 2u);  // r2 has no lines
  const records::Sale& r1 = (*sales)[0];
  EXPECT_EQ(r1.id, "r1");
  EXPECT_EQ(r1.status, 1);
  EXPECT_EQ(r1.destination, records::Destination::Llevar);
  EXPECT_FALSE(r1.electronic_invoice_id.has_value());
  EXPECT_FALSE(r1.order_number.has_value());
  ASSERT_EQ(r1.items.size(), 1u);
  // The backend sent no line total; it is worked out as 2500 × 3. The line's sale_id is likewise
  // filled in from the sale that holds it, while its missing id stays empty.
  EXPECT_EQ(r1.items[0].total_price, 7500u);
  EXPECT_EQ(r1.items[0].id, "");
  EXPECT_EQ(r1.items[0].sale_id, "r1");
  const records::Sale& r3 = (*sales)[1];
  EXPECT_EQ(r3.status, 0);
  EXPECT_EQ(r3.electronic_invoice_id, std::optional<std::string>("fe-3"));
}

TEST_F(HistoryViewsTest, AnUnreachableBackendLeavesAnEmptyDayAndOneErrorLogRow) {
  set_day(kDay, "compacted");
  runtime::mark_backend_unavailable();  // the day is asked whatever the connectivity says
  go_offline();
  // The log is compared with this baseline, so rows written earlier don't affect the result.
  const auto rows_before = error_log().size();

  auto sales = sales_by_day(repo(), views_at(kDayDate));
  ASSERT_TRUE(sales.has_value());
  EXPECT_TRUE(sales->empty());
  // The fake backend counts the attempt even though it fails, which shows that the request was
  // tried, and tried once.
  EXPECT_EQ(day_requests(), 1u);
  const auto rows = error_log();
  ASSERT_EQ(rows.size(), rows_before + 1);
  EXPECT_EQ(rows.back().first, "Detalle remoto del día 2024-03-05 no disponible");
  EXPECT_EQ(rows.back().second, "error: Network; instante pedido: 1709640000000 ms; el resumen local del día sigue "
                                "disponible");
  EXPECT_THAT(output().err(), HasSubstr("Detalle remoto de 2024-03-05 no disponible (Network); se muestra el resumen local"));
}

TEST_F(HistoryViewsTest, VoidedInvoicedSalesTakeTheBackendsCreditNoteStateIntoTheHistory) {
  // Both sales carry an invoice, so only the status tells them apart: v1 is voided (0), a1 is
  // active (1). a1 is an hour later, which puts v1 second in the newest-first result.
  archive_sale("v1", 0, "fe-1");
  archive_sale("a1", 1, "fe-2", "2024-03-05T16:00:00+00:00");
  server().set_credit_note_state("v1", {{"creditNoteStatus", "pending"}, {"creditNoteError", "DIAN lenta"}});

  auto sales = sales_by_day(repo(), views_at(kDayDate));
  ASSERT_TRUE(sales.has_value());
  ASSERT_EQ(sales->size(), 2u);
  const records::Sale& v1 = (*sales)[1];  // newest first
  EXPECT_EQ(v1.id, "v1");
  EXPECT_EQ(v1.credit_note_status, std::optional<std::string>("pending"));
  EXPECT_EQ(v1.credit_note_error, std::optional<std::string>("DIAN lenta"));
  // Read straight from the table, to prove the state was stored and not just placed in the
  // returned sale. In SQL, joining with a NULL gives NULL, so both columns must be filled.
  EXPECT_EQ(history_text("SELECT credit_note_status || '/' || credit_note_error FROM sales WHERE id = 'v1'"),
            "pending/DIAN lenta");
  const auto asked = backend_.requests("GET", "sales/credit-note-status");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, "ids=v1");  // the active sale is never asked

  // The limit on asking again is remembered between calls. The fixture clears that memory before
  // and after each test, so an earlier test can't suppress the first request.
  ASSERT_TRUE(sales_by_day(repo(), views_at(kDayDate)).has_value());
  EXPECT_EQ(credit_note_requests(), 1u);  // asked at most once a minute
}

TEST_F(HistoryViewsTest, AFailingHistoryFailsTheDayView) {
  // With the table gone the read itself fails. That must reach the caller as an error and not pass
  // for a day without sales, unlike a backend failure, which leaves an empty day.
  history_exec("DROP TABLE sale_items");
  auto sales = sales_by_day(repo(), views_at(kDayDate));
  ASSERT_FALSE(sales.has_value());
  EXPECT_TRUE(sales.error().is(http::CommandError::Kind::Unknown));
}

// ---- the remote day probe ----

TEST_F(HistoryViewsTest, TheProbeNamesTheCalendarDateAndAsksItsNoonEvenWithLocalSales) {
  archive_sale("s1");
  // A voided sale counts as local too, hence the local_count of 2.
  archive_sale("s2", 0);
  set_day(kDay, "verified");
  server_sale({{"id", "r1"},
               {"createdAt", "2024-03-05T15:00:00Z"},
               {"items", {{{"productId", "p1"}, {"productName", "Café"}, {"productUnitPrice", 1}, {"quantity", 1}}}}});
  server_sale({{"id", "r2"}, {"createdAt", "2024-03-05T16:00:00Z"}, {"items", Json::array()}});

  // 01:30 local belongs to the business day before, but the probe keys the date.
  auto probe = probe_remote_day(repo(), views_at("2024-03-05T01:30:00-05:00"));
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->business_day, kDay);
  EXPECT_EQ(probe->requested_ms, kDayNoonMs);
  // r2 has no lines and would be left out of the day view, but the probe counts it.
  EXPECT_EQ(probe->remote_count, 2u);  // counted before the lines are looked at
  EXPECT_EQ(probe->local_count, 2u);
  EXPECT_EQ(probe->local_status, std::optional<std::string>("verified"));
  EXPECT_FALSE(probe->error.has_value());
  // Neither the local sales nor the verified status holds the request back, whereas the day view
  // would have answered from the history alone.
  EXPECT_EQ(day_requests(), 1u);
}

TEST_F(HistoryViewsTest, TheProbeReportsTheBackendsFailureInsideItsRecord) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // Empty when the probe must report no error, as for a reply that lacks a result: it counts as
    // zero remote sales.
    std::optional<std::string> error;
  };
  // Each scripted reply is used once, so it can't leak into the next case.
  const std::vector<Case> cases = {
      {"network down", [this] { go_offline(); }, "Network"},
      {"no result", [this] { backend_.script("GET", "sales-resumen/by-day/{ms}").json(Json::object()).once(); },
       std::nullopt},
      {"timed out", [this] { backend_.script("GET", "sales-resumen/by-day/{ms}").status(408).json(Json::object()).once(); },
       "Timeout"},
  };
  for (const Case& c : cases) {
    c.arrange();
    auto probe = probe_remote_day(repo(), views_at(kDayDate));
    // Restores the network before the assertions, so the following cases reach their scripted
    // replies.
    go_online();
    ASSERT_TRUE(probe.has_value()) << c.name;
    EXPECT_EQ(probe->remote_count, 0u) << c.name;
    EXPECT_EQ(probe->error, c.error) << c.name;
    EXPECT_FALSE(probe->local_status.has_value()) << c.name;
  }
  EXPECT_TRUE(error_log().empty());  // the probe leaves no trace
}

// ---- the audit log ----

TEST(AuditLogPath, TheBusinessIsOneSegmentAndTheSuffixOnlyAQuery) {
  struct Case {
    const char* business;
    const char* suffix;
    const char* path;
  };
  // In the business id, characters that would end or split the segment are escaped. In the suffix,
  // a lone "?" vanishes, a missing one is added, and existing escapes such as %2F stay as they
  // are, while a bare % becomes %25. "/../x" lands after the "?", so it can't climb the path.
  const std::vector<Case> cases = {
      {"biz-1", "", "business/biz-1/audit-log"},
      {"biz-1", "?", "business/biz-1/audit-log"},
      {"a/b?c", "", "business/a%2Fb%3Fc/audit-log"},
      {"a#b%c", "", "business/a%23b%25c/audit-log"},
      {"biz-1", "?limit=20&cursor=a%2Fb", "business/biz-1/audit-log?limit=20&cursor=a%2Fb"},
      {"biz-1", "?q=a b#c", "business/biz-1/audit-log?q=a%20b%23c"},
      {"biz-1", "?from=2024-03-05T00:00:00+00:00&x=50%", "business/biz-1/audit-log?from=2024-03-05T00:00:00+00:00&x=50%25"},
      {"biz-1", "limit=20", "business/biz-1/audit-log?limit=20"},
      {"biz-1", "/../x", "business/biz-1/audit-log?/../x"},
  };
  for (const Case& c : cases) {
    auto path = audit_log_path(c.business, c.suffix);
    ASSERT_TRUE(path.has_value()) << c.business << " " << c.suffix;
    EXPECT_EQ(*path, c.path) << c.business << " " << c.suffix;
  }
  // Escaping can't help with these: an empty id leaves no segment, and "." or ".." would be
  // resolved as path steps, so they are refused.
  for (const char* id : {"", ".", ".."}) {
    auto refused = audit_log_path(id, "");
    ASSERT_FALSE(refused.has_value()) << id;
    EXPECT_TRUE(refused.error().is(http::CommandError::Kind::ApiError)) << id;
  }
}

}  // namespace
}  // namespace belmo::history::test
