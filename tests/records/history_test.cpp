/*
 * Pins down the JSON read for day history and closing configuration, and the JSON written for
 * summaries, totals, history sales, reconcile requests and deletions. Reading goes through two
 * small helpers that turn success or failure into one string, so a single table can hold both
 * kinds of outcome. Writing is compared as complete text, which fixes key order, nulls and number
 * format at once. In the writer test the sales totals are built up step by step and reused in the
 * period summary, so those statements must stay in order.
 */
#include "records/history_records.hpp"

#include "json/debug.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace belmo::records {
namespace {

// Gives the debug text of the parsed reply, or the error text if parsing failed. A test can thus
// compare one string and still see every field that was read.
std::string day_history(std::string_view text) {
  auto r = day_history_response_from_json(text);
  return r ? json::debug_text(*r) : r.error().text();
}
std::string closing(std::string_view text) {
  auto r = closing_config_from_json(text);
  return r ? json::debug_text(*r) : r.error().text();
}

TEST(HistoryReplies, DayHistoryAndClosingConfig) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // An absent and a null result both mean None, but inside a result only an absent sales list is
  // defaulted to empty; a null one is an error. The array form follows the same split: [] is
  // accepted as a DayHistory and refused as the outer reply. Sales elements are kept as raw JSON
  // of any kind, with object keys printed sorted, so "b","a" comes out as "a","b". A refused null
  // is reported at its last letter, column 23, and a refused map just before its brace, column 19.
  const std::vector<Case> days = {
      {R"({"result":null})", "DayHistoryResponse { result: None }"},
      {R"({})", "DayHistoryResponse { result: None }"},
      {R"({"result":{}})", "DayHistoryResponse { result: Some(DayHistory { sales: [] }) }"},
      {R"({"result":{"sales":[]}})", "DayHistoryResponse { result: Some(DayHistory { sales: [] }) }"},
      {R"({"result":[]})", "DayHistoryResponse { result: Some(DayHistory { sales: [] }) }"},
      {R"({"result":{"sales":[5,"x",{"b":1,"a":null}]}})",
       R"(DayHistoryResponse { result: Some(DayHistory { sales: [Number(5), String("x"), Object {"a": Null, "b": Number(1)}] }) })"},
      {R"({"result":{"sales":null}})", "invalid type: null, expected a sequence at line 1 column 23"},
      {R"({"result":{"sales":{}}})", "invalid type: map, expected a sequence at line 1 column 19"},
      {"[null]", "DayHistoryResponse { result: None }"},
      {"[]", "invalid length 0, expected struct DayHistoryResponse with 1 element at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected struct DayHistoryResponse at line 1 column 1"},
      {R"({"result":5})", "invalid type: integer `5`, expected struct DayHistory at line 1 column 11"},
      {"{} \n\t\r", "DayHistoryResponse { result: None }"},
      {"{} x", "trailing characters at line 1 column 4"},
  };
  // The input is added to the failure message because all rows share this line; EXPECT_EQ lets the
  // remaining rows run.
  for (const auto& c : days) EXPECT_EQ(day_history(c.input), c.expected) << c.input;
  // Both keys are required and timezone is checked first, so {} names it alone. Unknown keys such
  // as extra are skipped, whereas a repeated known key fails at the end of its second name, column
  // 26.
  const std::vector<Case> configs = {
      {R"({"timezone":"America/Bogota","dayCutoff":"03:00","extra":[1]})",
       R"(ClosingConfig { timezone: "America/Bogota", day_cutoff: "03:00" })"},
      {R"({"dayCutoff":"03:00"})", "missing field `timezone` at line 1 column 21"},
      {R"({})", "missing field `timezone` at line 1 column 2"},
      {R"({"timezone":"a","timezone":"b","dayCutoff":"x"})", "duplicate field `timezone` at line 1 column 26"},
      {R"({"timezone":null,"dayCutoff":"x"})", "invalid type: null, expected a string at line 1 column 16"},
      {R"(["UTC"])", "invalid length 1, expected struct ClosingConfig with 2 elements at line 1 column 7"},
      {R"(["UTC","03:00"])", R"(ClosingConfig { timezone: "UTC", day_cutoff: "03:00" })"},
  };
  for (const auto& c : configs) EXPECT_EQ(closing(c.input), c.expected) << c.input;
}

TEST(HistoryWriters, EveryKeyEveryTime) {
  // The payment breakdown is already JSON text held in a string. It is written as an escaped
  // string, not as a nested object, so a consumer has to parse it a second time.
  DailySummary day{"2024-05-01", 0, 0, R"({"0":1500,"2":300})", "archived", false};
  EXPECT_EQ(daily_summary_to_json(day),
            R"({"businessDay":"2024-05-01","total":0,"saleCount":0,"byPayment":"{\"0\":1500,\"2\":300}",)"
            R"("status":"archived","detailAvailable":false})");
  EXPECT_EQ(daily_summary_reply_json(std::nullopt), "null");
  EXPECT_EQ(daily_summary_reply_json(day), daily_summary_to_json(day));

  SalesTotals sales{-5, 2, {}};
  EXPECT_EQ(sales_totals_to_json(sales), R"({"total":-5,"saleCount":2,"byPaymentMethod":{}})");
  // The helper turns a numeric code into the map's text key, and a key not yet present starts from
  // zero. Keys come out in text order, not insertion or numeric order: -1, 0, 10, 2. Code 0 adds
  // nothing but still leaves an entry "0":0.
  for (std::int64_t code : {2, 10, -1, 0}) sales.by_payment_method[period_summary_helper(code)] += code * 100;
  EXPECT_EQ(sales_totals_to_json(sales),
            R"({"total":-5,"saleCount":2,"byPaymentMethod":{"-1":-100,"0":0,"10":1000,"2":200}})");

  const ExpenseTotals expenses{300, {{"Luz", 300}}};
  // The expected summary below embeds this writer's own output, so it checks how expenses are
  // nested and not what they look like.
  const std::string expenses_text = expense_totals_to_json(expenses);
  EXPECT_EQ(period_summary_to_json(PeriodSummary{sales, expenses, "2024-05-01", "2024-05-31"}),
            R"({"sales":)" + sales_totals_to_json(sales) + R"(,"expenses":)" + expenses_text +
                R"(,"fromDay":"2024-05-01","toDay":"2024-05-31"})");
  EXPECT_EQ(pending_period_amounts_to_json(PendingPeriodAmounts{SalesTotals{}, ExpenseTotals{}, 0, 3}),
            R"({"sales":{"total":0,"saleCount":0,"byPaymentMethod":{}},"expenses":)" +
                expense_totals_to_json(ExpenseTotals{}) + R"(,"pendingSaleCount":0,"pendingExpenseCount":3})");

  // The request time exceeds 32 bits and must be written in full.
  EXPECT_EQ(remote_day_probe_to_json(RemoteDayProbe{"2024-05-01", 1714564800000, 3, 2, std::nullopt, "sin red"}),
            R"({"businessDay":"2024-05-01","requestedMs":1714564800000,"remoteCount":3,"localCount":2,)"
            R"("localStatus":null,"error":"sin red"})");

  // The total, 3000, and the price, 1500, differ so that swapping the two neighbouring fields
  // would show.
  const HistorySale entry{"h1", std::nullopt, true, 0, {{"m1", 2, "p1", "Pan", 3000, 1500}}, std::nullopt};
  EXPECT_EQ(history_sale_to_json(entry),
            R"({"id":"h1","createdAt":null,"isDeleted":true,"paymentMethod":0,"movements":[)"
            R"({"id":"m1","quantity":2,"productId":"p1","productName":"Pan","total":3000,"price":1500}],"orderNumber":null})");
  EXPECT_EQ(history_sale_item_to_json(entry.movements[0]),
            R"({"id":"m1","quantity":2,"productId":"p1","productName":"Pan","total":3000,"price":1500})");
  // A default sale still writes every key, with null for the empty optionals and [] for the
  // movements.
  EXPECT_EQ(history_sales_to_json({HistorySale{}}),
            R"([{"id":null,"createdAt":null,"isDeleted":false,"paymentMethod":0,"movements":[],"orderNumber":null}])");

  // The identifiers keep the order given, not sorted. The total is the largest unsigned 32-bit
  // number, which a signed conversion would turn into -1.
  EXPECT_EQ(reconcile_day_request_to_json(ReconcileDayRequest{"2024-05-01", {"b", "a"}, 4294967295u}),
            R"({"businessDay":"2024-05-01","saleIds":["b","a"],"clientTotal":4294967295})");
  EXPECT_EQ(reconcile_day_request_to_json(ReconcileDayRequest{}), R"({"businessDay":"","saleIds":[],"clientTotal":0})");

  EXPECT_EQ(delete_sale_response_to_json(DeleteSaleResponse{"already_voided", std::nullopt}),
            R"({"outcome":"already_voided","warning":null})");
  EXPECT_EQ(delete_sale_response_to_json(DeleteSaleResponse{"voided", std::string(kCreditNoteNotConfirmed)}),
            R"({"outcome":"voided","warning":"La venta se anuló, pero el servidor no confirmó la nota crédito de su )"
            R"(factura. Revísala en Facturas electrónicas."})");
}

}  // namespace
}  // namespace belmo::records
