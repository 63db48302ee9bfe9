/*
 * Declares the JSON field tables of the history and summary records and wraps the json layer in
 * one named function per record. Two of these functions read backend replies and return either the
 * record or a JsonError; the others write a record as text. Records nest: a period summary is
 * written through the tables of its sales and expense totals, so a key renamed in an inner table
 * changes each outer record that holds it. The tables are statics built on first call and never
 * changed afterwards.
 */
#include "records/history_records.hpp"

#include "json/read.hpp"
#include "json/write.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace belmo::records {

using namespace belmo::json;

// Defaulted, so a day without "sales" reads as an empty list instead of failing. The elements stay
// raw JSON, which keeps one malformed sale from failing the whole reply here.
const RecordDesc& json_record_of(const DayHistory*) {
  static const RecordDesc desc{"DayHistory", {field<&DayHistory::sales>("sales", "sales", Defaulted)}};
  return desc;
}

// Keeps a missing day apart from an empty one: {} gives no result, while {"result":{}} gives a
// DayHistory whose sales are empty. Callers have to check the optional before they use it.
const RecordDesc& json_record_of(const DayHistoryResponse*) {
  static const RecordDesc desc{"DayHistoryResponse",
                               {field<&DayHistoryResponse::result>("result", "result", Optional)}};
  return desc;
}

// Neither entry is flagged, so a reply lacking one of them is an error, not a configuration with
// an empty text.
const RecordDesc& json_record_of(const ClosingConfig*) {
  static const RecordDesc desc{"ClosingConfig",
                               {
                                   field<&ClosingConfig::timezone>("timezone", "timezone"),
                                   field<&ClosingConfig::day_cutoff>("dayCutoff", "day_cutoff"),
                               }};
  return desc;
}

// by_payment is a string member that holds JSON text, so it goes out quoted and escaped, not as a
// nested object. The receiver has to parse that text a second time to reach the amounts.
const RecordDesc& json_record_of(const DailySummary*) {
  static const RecordDesc desc{"DailySummary",
                               {
                                   field<&DailySummary::business_day>("businessDay", "business_day"),
                                   field<&DailySummary::total>("total", "total"),
                                   field<&DailySummary::sale_count>("saleCount", "sale_count"),
                                   field<&DailySummary::by_payment>("byPayment", "by_payment"),
                                   field<&DailySummary::status>("status", "status"),
                                   field<&DailySummary::detail_available>("detailAvailable", "detail_available"),
                               }};
  return desc;
}

// Here the payments are a real map, written as a JSON object, unlike the text in DailySummary. Its
// keys are strings and sort as such: "1", "10", "2".
const RecordDesc& json_record_of(const SalesTotals*) {
  static const RecordDesc desc{"SalesTotals",
                               {
                                   field<&SalesTotals::total>("total", "total"),
                                   field<&SalesTotals::sale_count>("saleCount", "sale_count"),
                                   field<&SalesTotals::by_payment_method>("byPaymentMethod", "by_payment_method"),
                               }};
  return desc;
}

// The expenses member uses the ExpenseTotals table, which is defined with the expense totals and
// not here.
const RecordDesc& json_record_of(const PeriodSummary*) {
  static const RecordDesc desc{"PeriodSummary",
                               {
                                   field<&PeriodSummary::sales>("sales", "sales"),
                                   field<&PeriodSummary::expenses>("expenses", "expenses"),
                                   field<&PeriodSummary::from_day>("fromDay", "from_day"),
                                   field<&PeriodSummary::to_day>("toDay", "to_day"),
                               }};
  return desc;
}

// Carries the same two totals as PeriodSummary, but counts in place of the day range.
const RecordDesc& json_record_of(const PendingPeriodAmounts*) {
  static const RecordDesc desc{
      "PendingPeriodAmounts",
      {
          field<&PendingPeriodAmounts::sales>("sales", "sales"),
          field<&PendingPeriodAmounts::expenses>("expenses", "expenses"),
          field<&PendingPeriodAmounts::pending_sale_count>("pendingSaleCount", "pending_sale_count"),
          field<&PendingPeriodAmounts::pending_expense_count>("pendingExpenseCount", "pending_expense_count"),
      }};
  return desc;
}

// The two Optional entries have no OmitWhenNone, so they are written as null when none and a
// reader can count on the keys being there.
const RecordDesc& json_record_of(const RemoteDayProbe*) {
  static const RecordDesc desc{"RemoteDayProbe",
                               {
                                   field<&RemoteDayProbe::business_day>("businessDay", "business_day"),
                                   field<&RemoteDayProbe::requested_ms>("requestedMs", "requested_ms"),
                                   field<&RemoteDayProbe::remote_count>("remoteCount", "remote_count"),
                                   field<&RemoteDayProbe::local_count>("localCount", "local_count"),
                                   field<&RemoteDayProbe::local_status>("localStatus", "local_status", Optional),
                                   field<&RemoteDayProbe::error>("error", "error", Optional),
                               }};
  return desc;
}

// Written as an element of the "movements" of a HistorySale, and also on its own by
// history_sale_item_to_json.
const RecordDesc& json_record_of(const HistorySaleItem*) {
  static const RecordDesc desc{"HistorySaleItem",
                               {
                                   field<&HistorySaleItem::id>("id", "id"),
                                   field<&HistorySaleItem::quantity>("quantity", "quantity"),
                                   field<&HistorySaleItem::product_id>("productId", "product_id"),
                                   field<&HistorySaleItem::product_name>("productName", "product_name"),
                                   field<&HistorySaleItem::total>("total", "total"),
                                   field<&HistorySaleItem::price>("price", "price"),
                               }};
  return desc;
}

// An entry without id, creation time or order number is still valid and shows null for each. The
// payment method is a plain number here, whereas SalesTotals uses the code's text as a key.
const RecordDesc& json_record_of(const HistorySale*) {
  static const RecordDesc desc{"HistorySale",
                               {
                                   field<&HistorySale::id>("id", "id", Optional),
                                   field<&HistorySale::created_at>("createdAt", "created_at", Optional),
                                   field<&HistorySale::is_deleted>("isDeleted", "is_deleted"),
                                   field<&HistorySale::payment_method>("paymentMethod", "payment_method"),
                                   field<&HistorySale::movements>("movements", "movements"),
                                   field<&HistorySale::order_number>("orderNumber", "order_number", Optional),
                               }};
  return desc;
}

// The body of an outgoing request, so these key names are what the receiver sees; renaming a
// member is harmless, renaming a key is not.
const RecordDesc& json_record_of(const ReconcileDayRequest*) {
  static const RecordDesc desc{"ReconcileDayRequest",
                               {
                                   field<&ReconcileDayRequest::business_day>("businessDay", "business_day"),
                                   field<&ReconcileDayRequest::sale_ids>("saleIds", "sale_ids"),
                                   field<&ReconcileDayRequest::client_total>("clientTotal", "client_total"),
                               }};
  return desc;
}

// The warning is null unless the caller set one; the outcome is plain text and is not checked
// against the known values here.
const RecordDesc& json_record_of(const DeleteSaleResponse*) {
  static const RecordDesc desc{"DeleteSaleResponse",
                               {
                                   field<&DeleteSaleResponse::outcome>("outcome", "outcome"),
                                   field<&DeleteSaleResponse::warning>("warning", "warning", Optional),
                               }};
  return desc;
}

// Success does not mean that the day has data: the result inside may still be none.
std::expected<DayHistoryResponse, JsonError> day_history_response_from_json(std::string_view text) {
  return parse_json_reply<DayHistoryResponse>(text);
}

std::expected<ClosingConfig, JsonError> closing_config_from_json(std::string_view text) {
  return parse_json_reply<ClosingConfig>(text);
}

// Makes the keys of by_payment_method, so a change of format would split or rename the payment
// groups: 0 gives "0", 10 gives "10", -3 gives "-3". No padding or digit grouping is added.
std::string period_summary_helper(std::int64_t code) { return fmt::format("{}", code); }

std::string daily_summary_to_json(const DailySummary& summary) { return to_json_text(summary); }
// Takes the optional itself, so that a day without a row becomes the text null; the function above
// needs a summary that exists.
std::string daily_summary_reply_json(const std::optional<DailySummary>& summary) { return to_json_text(summary); }
std::string history_sale_to_json(const HistorySale& sale) { return to_json_text(sale); }
std::string history_sale_item_to_json(const HistorySaleItem& item) { return to_json_text(item); }
// An empty list is written as [], not as null.
std::string history_sales_to_json(const std::vector<HistorySale>& sales) { return to_json_text(sales); }
std::string sales_totals_to_json(const SalesTotals& totals) { return to_json_text(totals); }
std::string period_summary_to_json(const PeriodSummary& summary) { return to_json_text(summary); }
std::string pending_period_amounts_to_json(const PendingPeriodAmounts& amounts) { return to_json_text(amounts); }
std::string remote_day_probe_to_json(const RemoteDayProbe& probe) { return to_json_text(probe); }
std::string reconcile_day_request_to_json(const ReconcileDayRequest& request) { return to_json_text(request); }
std::string delete_sale_response_to_json(const DeleteSaleResponse& response) { return to_json_text(response); }

}  // namespace belmo::records
