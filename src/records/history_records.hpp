// History and summary records: the backend's day history and closing
// configuration (read from reply text), and the records the history and
// summary commands reply with (daily summary, legacy history list, period
// summaries, remote day probe, void result) and the body of a day's
// reconciliation (written as compact JSON, every key every time). Plain data
// and pure functions: any thread.
#pragma once

#include "json/describe.hpp"
#include "json/error.hpp"
#include "records/expense_totals.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::records {

// The day's sales as the backend lists them, left uninterpreted: each is read
// as a `SaleBootstrap` on its own, so one bad element is dropped alone.
struct DayHistory {
  std::vector<nlohmann::json> sales;  // absent: empty
};

struct DayHistoryResponse {
  std::optional<DayHistory> result;
};

struct ClosingConfig {
  std::string timezone;
  std::string day_cutoff;  // not interpreted here
};

struct DailySummary {
  std::string business_day;  // "%Y-%m-%d"
  std::uint32_t total = 0;
  std::uint32_t sale_count = 0;
  std::string by_payment;  // the stored JSON text, written as a JSON string
  std::string status;      // "archived", "verified", "mismatch" or "compacted"
  bool detail_available = false;
};

struct SalesTotals {
  std::int64_t total = 0;
  std::int64_t sale_count = 0;
  // Keys: payment-method codes as `period_summary_helper` writes them ("0"
  // for a sale without one); written in ascending byte order ("10" before "2").
  std::map<std::string, std::int64_t> by_payment_method;
};

struct PeriodSummary {
  SalesTotals sales;
  ExpenseTotals expenses;
  std::string from_day;
  std::string to_day;
};

struct PendingPeriodAmounts {
  SalesTotals sales;
  ExpenseTotals expenses;
  std::int64_t pending_sale_count = 0;
  std::int64_t pending_expense_count = 0;
};

struct RemoteDayProbe {
  std::string business_day;
  std::int64_t requested_ms = 0;  // the day at 12:00:00 UTC
  std::uint64_t remote_count = 0;
  std::uint64_t local_count = 0;
  std::optional<std::string> local_status;  // none: the day has no row
  std::optional<std::string> error;         // none: the request succeeded
};

struct HistorySaleItem {
  std::string id;
  std::uint16_t quantity = 0;
  std::string product_id;
  std::string product_name;
  std::int64_t total = 0;
  std::int64_t price = 0;
};

struct HistorySale {
  std::optional<std::string> id;
  std::optional<std::string> created_at;
  bool is_deleted = false;
  std::uint64_t payment_method = 0;
  std::vector<HistorySaleItem> movements;
  std::optional<std::string> order_number;
};

struct ReconcileDayRequest {
  std::string business_day;  // "%Y-%m-%d"
  std::vector<std::string> sale_ids;
  std::uint32_t client_total = 0;
};

// "voided", "already_voided" or "not_found_locally".
struct DeleteSaleResponse {
  std::string outcome;
  std::optional<std::string> warning;
};

// The warning of a sale voided whose credit note the server did not confirm.
inline constexpr std::string_view kCreditNoteNotConfirmed =
    "La venta se anuló, pero el servidor no confirmó la nota crédito de su factura. Revísala en Facturas "
    "electrónicas.";

const json::RecordDesc& json_record_of(const DayHistory*);
const json::RecordDesc& json_record_of(const DayHistoryResponse*);
const json::RecordDesc& json_record_of(const ClosingConfig*);
const json::RecordDesc& json_record_of(const DailySummary*);
const json::RecordDesc& json_record_of(const SalesTotals*);
const json::RecordDesc& json_record_of(const PeriodSummary*);
const json::RecordDesc& json_record_of(const PendingPeriodAmounts*);
const json::RecordDesc& json_record_of(const RemoteDayProbe*);
const json::RecordDesc& json_record_of(const HistorySaleItem*);
const json::RecordDesc& json_record_of(const HistorySale*);
const json::RecordDesc& json_record_of(const ReconcileDayRequest*);
const json::RecordDesc& json_record_of(const DeleteSaleResponse*);

// Whole reply bodies.
std::expected<DayHistoryResponse, json::JsonError> day_history_response_from_json(std::string_view text);
std::expected<ClosingConfig, json::JsonError> closing_config_from_json(std::string_view text);

// The decimal text of a code, with a minus sign when negative.
std::string period_summary_helper(std::int64_t code);

std::string daily_summary_to_json(const DailySummary& summary);
// The reply of "get_daily_summary": the summary, or null when the day has no row.
std::string daily_summary_reply_json(const std::optional<DailySummary>& summary);
std::string history_sale_to_json(const HistorySale& sale);
std::string history_sale_item_to_json(const HistorySaleItem& item);
// The reply of "get_history": a JSON array of entries.
std::string history_sales_to_json(const std::vector<HistorySale>& sales);
std::string sales_totals_to_json(const SalesTotals& totals);
std::string period_summary_to_json(const PeriodSummary& summary);
std::string pending_period_amounts_to_json(const PendingPeriodAmounts& amounts);
std::string remote_day_probe_to_json(const RemoteDayProbe& probe);
std::string reconcile_day_request_to_json(const ReconcileDayRequest& request);
std::string delete_sale_response_to_json(const DeleteSaleResponse& response);

}  // namespace belmo::records
