// The day view written as text from the rows: the same text as the record
// path's list over a day of every shape a stored sale takes, the credit-note
// states the backend sends written into it, the rows the record path refuses
// left to it (error and console alike), and its allocations, as many for a
// day of many sales as for a day of few.
#include "modules/history/day_text.hpp"
#include "modules/history/views.hpp"

#include "json/write.hpp"
#include "modules/history_views_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/failing_allocator.hpp"

#include <string>
#include <variant>
#include <vector>

namespace belmo::history::test {
namespace {

util::Instant day_text_at(std::string_view text) {
  auto parsed = util::parse_rfc3339(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(util::Instant{});
}

class HistoryDayTextTest : public HistoryViewsTest {
 protected:
  SaleArchiveRecord sale(const std::string& id, const std::string& created_at, std::uint8_t status = 1) {
    SaleArchiveRecord record;
    record.id = id;
    record.created_at = created_at;
    record.status = status;
    record.payment_method = 1;
    record.items = {{"p1", "Café", 2500, 3}};
    record.total = 7500;
    return record;
  }
  void archive(const std::vector<SaleArchiveRecord>& records) { ASSERT_TRUE(repo().archive_sales(records)); }

  // The record path's list of the day as text.
  std::string record_text(util::Instant at) {
    auto sales = repo().history_day_sales(at);
    EXPECT_TRUE(sales.has_value());
    auto text = json::to_json_array_text(std::span<const records::Sale>(sales.value_or(std::vector<records::Sale>{})));
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  }

  // The view's text; "" (and a failure) when it answered the list.
  std::string view_text(util::Instant at) {
    auto day = sales_by_day_listed(repo(), at);
    EXPECT_TRUE(day.has_value());
    if (!day) return "";
    const std::string* text = std::get_if<std::string>(&*day);
    EXPECT_NE(text, nullptr);
    return text != nullptr ? *text : "";
  }
};

// The day 2024-03-05 runs from 08:00 UTC to 08:00 UTC on the 6th.
TEST_F(HistoryDayTextTest, TheTextIsTheRecordListsTextForEveryShapeOfSale) {
  std::vector<SaleArchiveRecord> day;
  day.push_back(sale("first-instant", "2024-03-05T08:00:00+00:00"));
  day.push_back(sale("before", "2024-03-05T07:59:59+00:00"));    // the day before
  day.push_back(sale("next-day", "2024-03-06T08:00:00+00:00"));  // the day after
  day.push_back(sale("late", "2024-03-06T02:30:00-05:00", 0));   // 07:30 UTC, voided here
  // Times of other offsets are kept as given and fall in the day of their
  // instant, wherever their texts sort.
  day.push_back(sale("east", "2024-03-05T12:00:00+05:00"));  // 07:00 UTC: the day before
  day.push_back(sale("west", "2024-03-05T04:00:00-05:00"));  // 09:00 UTC
  day.push_back(sale("zulu", "2024-03-05T15:30:00Z"));
  day.push_back(sale("tie-1", "2024-03-05T15:00:00+00:00"));
  day.push_back(sale("tie-2", "2024-03-05T15:00:00+00:00", 2));  // the same instant, voided by the server
  day.push_back(sale("tie-3", "2024-03-05T15:00:00+00:00"));
  SaleArchiveRecord noted = sale("noted", "2024-03-05T16:00:00+00:00");
  noted.note = "sin \"cebolla\"\\ y\ncon\tají\x01 — ñandú 🌶";
  noted.payment_method.reset();  // stored NULL, read as 0
  noted.destination = records::Destination::Delivery;
  noted.items = {{"p2", "Arepa \"grande\"", 4200, 2}, {"123", "456", 1500, 1}, {"p3", "", 4'000'000'000u, 2}};
  day.push_back(noted);
  SaleArchiveRecord invoiced = sale("invoiced", "2024-03-05T17:00:00+00:00", 0);
  invoiced.electronic_invoice_id = "fe-1";
  invoiced.credit_note_status = "failed";
  invoiced.credit_note_error = "DIAN \"caída\"";
  invoiced.payment_method = 3;
  invoiced.destination = records::Destination::Llevar;
  day.push_back(invoiced);
  SaleArchiveRecord bare = sale("no-lines", "2024-03-05T18:00:00+00:00");
  bare.items.clear();
  day.push_back(bare);
  archive(day);
  // Values the archive's insert never writes.
  history_exec("UPDATE sales SET order_number = NULL WHERE id = 'tie-1'");
  history_exec("UPDATE sales SET order_number = '', note = '' WHERE id = 'tie-3'");
  history_exec("UPDATE sale_items SET product_id = '', product_name = '' WHERE sale_id = 'tie-3'");

  const util::Instant at = day_text_at(kDayDate);
  const std::optional<DayText> text = repo().history_day_text(at);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->json, record_text(at));
  EXPECT_EQ(text->sale_count, 10u);
  for (const char* given : {R"("createdAt":"2024-03-06T02:30:00-05:00")", R"("createdAt":"2024-03-05T04:00:00-05:00")",
                            R"("createdAt":"2024-03-05T15:30:00Z")"}) {
    EXPECT_NE(text->json.find(given), std::string::npos) << given;
  }
  EXPECT_EQ(text->json.find(R"("id":"east")"), std::string::npos);
  EXPECT_LT(text->json.find(R"("id":"zulu")"), text->json.find(R"("id":"west")")) << "newest first, by instant";
  std::vector<std::string> voided;
  for (const records::Sale& s : text->voided) voided.push_back(s.id);
  EXPECT_EQ(voided, (std::vector<std::string>{"late", "invoiced", "tie-2"}));
  ASSERT_EQ(text->voided_tails.size(), 3u);
  const auto [first, last] = text->voided_tails[1];
  EXPECT_EQ(text->json.substr(first, last - first),
            R"(,"creditNoteStatus":"failed","creditNoteError":"DIAN \"caída\"")");
  EXPECT_EQ(text->json[last], '}');

  // A day without sales has no text to give the view, which asks the record path.
  const std::optional<DayText> empty = repo().history_day_text(day_text_at("2024-03-09T13:00:00-05:00"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->json, "[]");
  EXPECT_EQ(empty->sale_count, 0u);
}

// The states change lengths both ways: v1 gains an error, v2 loses one.
TEST_F(HistoryDayTextTest, TheBackendsCreditNoteStatesAreWrittenIntoTheText) {
  SaleArchiveRecord v1 = sale("v1", "2024-03-05T15:00:00+00:00", 0);
  v1.electronic_invoice_id = "fe-1";
  SaleArchiveRecord v2 = sale("v2", "2024-03-05T16:00:00+00:00", 2);
  v2.electronic_invoice_id = "fe-2";
  v2.credit_note_status = "failed";
  v2.credit_note_error = "DIAN lenta";
  archive({v1, v2, sale("a1", "2024-03-05T17:00:00+00:00")});
  server().set_credit_note_state("v1", {{"creditNoteStatus", "pending"}, {"creditNoteError", "en cola \"DIAN\""}});
  server().set_credit_note_state("v2", {{"creditNoteStatus", "issued"}});

  const util::Instant at = day_text_at(kDayDate);
  const std::string text = view_text(at);
  EXPECT_EQ(text, record_text(at));  // the states are stored too
  EXPECT_NE(text.find(R"("electronicInvoiceId":"fe-1","creditNoteStatus":"pending",)"
                      R"("creditNoteError":"en cola \"DIAN\""})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("electronicInvoiceId":"fe-2","creditNoteStatus":"issued"})"), std::string::npos);
  EXPECT_EQ(credit_note_requests(), 1u);
}

// Each row is one the record path's read refuses: the text path gives
// none, and the view fails as the record path does, with its console lines.
TEST_F(HistoryDayTextTest, RowsTheRecordPathRefusesAreLeftToIt) {
  const std::vector<std::string> faults = {
      "UPDATE sales SET status = 256",
      "UPDATE sales SET payment_method = 'tarjeta'",
      "UPDATE sales SET total = 1.5",
      "UPDATE sales SET destination = 'Barra'",
      "UPDATE sales SET note = CAST(X'C328' AS TEXT)",
      "UPDATE sales SET electronic_invoice_id = X'01'",
      "UPDATE sales SET credit_note_error = CAST(X'FF' AS TEXT)",
      "UPDATE sale_items SET quantity = 70000",
      "UPDATE sale_items SET product_unit_price = -1",
      "UPDATE sale_items SET product_name = X'00FF'",
      "UPDATE sale_items SET status = 'x'",
  };
  const util::Instant at = day_text_at(kDayDate);
  for (const std::string& fault : faults) {
    SCOPED_TRACE(fault);
    history_exec("DELETE FROM sale_items");
    history_exec("DELETE FROM sales");
    archive({sale("s1", "2024-03-05T15:00:00+00:00"), sale("s2", "2024-03-05T16:00:00+00:00")});
    history_exec(fault + " WHERE rowid = (SELECT MAX(rowid) FROM " + fault.substr(7, fault.find(' ', 7) - 7) + ")");

    EXPECT_FALSE(repo().history_day_text(at).has_value());
    output().clear();
    auto records = sales_by_day(repo(), at);
    const std::string record_console = output().err();
    output().clear();
    auto listed = sales_by_day_listed(repo(), at);
    ASSERT_FALSE(records.has_value());
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error(), records.error());
    EXPECT_EQ(output().err(), record_console);
    EXPECT_FALSE(record_console.empty());
  }
}

// The buffer is reserved from the day's last length, and a sale or a line
// takes no allocation of its own.
TEST_F(HistoryDayTextTest, ADayOfManySalesTakesAsManyAllocationsAsADayOfFew) {
  std::vector<SaleArchiveRecord> few, many;
  for (int i = 0; i < 3; ++i) few.push_back(sale(fmt::format("few-{}", i), "2024-03-05T15:00:00+00:00"));
  for (int i = 0; i < 120; ++i) {
    SaleArchiveRecord record =
        sale(fmt::format("many-{:03}", i), fmt::format("2024-03-07T{:02}:00:00+00:00", 9 + i % 12));
    record.items.push_back({"p2", "Ñame", 900, 2});
    many.push_back(std::move(record));
  }
  archive(few);
  archive(many);
  const auto allocations = [&](util::Instant at, std::size_t sales) {
    EXPECT_TRUE(repo().history_day_text(at).has_value());  // the statement made, the length known
    ::belmo::test::FailingAllocations counting(0);
    const std::optional<DayText> text = repo().history_day_text(at);
    const long count = counting.count();
    EXPECT_TRUE(text.has_value());
    EXPECT_EQ(text ? text->sale_count : 0u, sales);
    return count;
  };
  const long for_few = allocations(day_text_at(kDayDate), 3);
  const long for_many = allocations(day_text_at("2024-03-07T13:00:00-05:00"), 120);
  EXPECT_EQ(for_many, for_few);
}

}  // namespace
}  // namespace belmo::history::test
