// The period summary ("get_period_summary"): what the business sold and
// spent between two instants. Sales come from three places — the hot table
// of database.sqlite, the history of sales.sqlite and the stored totals of
// compacted days — and are counted by business day (03:00 local cut);
// expenses come from `expenses` of database.sqlite, voided ones left out,
// and count by their exact instant. A sale found in both sales tables counts
// once, as its hot copy says.
//
// The routines below are also the frame of the pending period amounts
// (pending_amounts.hpp). Every sum is exact and then held at the nearest end
// of the signed 64-bit range, never wrapping.
//
// Blocking; any thread. Each statement borrows a connection of the pool it
// is given; there is no transaction, except that the queued expenses are
// read together with the upload queue in one read transaction. Statement
// failures print the red line "Resumen del periodo — {what}: {error}" and
// are CommandError::Unknown. The only write is the check that adds
// `expenses`.`voided_at` when it lacks.
#pragma once

#include "db/pool.hpp"
#include "db/sale_order_rows.hpp"
#include "http/command_error.hpp"
#include "records/expense_totals.hpp"
#include "records/history_records.hpp"
#include "util/time.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace belmo::history {

template <class T>
using PeriodResult = std::expected<T, http::CommandError>;

// One sale as the period statements read it: its header and total.
using PeriodSaleRow = db::SaleHeaderRow;

// One compacted day's stored totals.
using CompactedDayRow = db::DailyTotalsRow;

// Where and when a period is read: its bounds, its local dates, the text
// window of its statements and the two pools.
struct PeriodFrame {
  util::Instant from;
  util::Instant to;
  std::string from_day;  // local dates of the bounds, no 03:00 shift
  std::string to_day;
  std::string lo;  // from_day − 2 days, inclusive
  std::string hi;  // to_day + 3 days, exclusive
  db::SharedPool main;
  db::SharedPool history;
};

// RFC 3339 bounds; ApiError "`from` debe ser una fecha ISO válida.", "`to`
// debe ser una fecha ISO válida." or "`from` no puede ser posterior a `to`."
// (equal instants are accepted).
PeriodResult<std::pair<util::Instant, util::Instant>> parse_period_bounds(std::string_view from, std::string_view to);

// The bounds, then the pools of database.sqlite and sales.sqlite, the local
// dates and the window. A pool that cannot be had prints its red line and is
// Unknown.
PeriodResult<PeriodFrame> open_period(std::string_view from, std::string_view to);

// A stored time, trimmed: RFC 3339 (any offset, 'T' or a blank before the
// time); "date time offset" with a blank before the offset; "dateTtime" or
// "date time" with an optional fraction, read as local time; a bare date,
// read as local midnight. A repeated local time gives its earlier instant; a
// skipped one, like any other text, is unreadable (none).
std::optional<util::Instant> parse_stored_timestamp(std::string_view text);

// The text window (lo, hi) of the local dates of the bounds.
std::pair<std::string, std::string> period_query_window(std::chrono::year_month_day from_date,
                                                        std::chrono::year_month_day to_date);

// The sales of each table whose created_at text lies in [lo, hi); a hot
// sale's total is the sum of unit price × quantity over its items.
PeriodResult<std::vector<PeriodSaleRow>> period_hot_sales(const db::SharedPool& pool, std::string_view lo,
                                                          std::string_view hi);
PeriodResult<std::vector<PeriodSaleRow>> period_archived_sales(const db::SharedPool& pool, std::string_view lo,
                                                               std::string_view hi);

// The compacted days from from_day to to_day, both included.
PeriodResult<std::vector<CompactedDayRow>> period_compacted_days(const db::SharedPool& pool, std::string_view from_day,
                                                                 std::string_view to_day);

// The payment-method key of a sale: the method's decimal text, "0" without
// one.
std::string payment_key(const std::optional<std::int64_t>& payment_method);

// The business day of a sale's created_at, none when unreadable.
std::optional<std::string> sale_business_day(const PeriodSaleRow& row);

bool is_voided_status(std::int64_t status);

// Visits the hot rows, then the archived ones, each sale id once (the first
// copy met wins, whatever its status).
void for_each_distinct_sale(std::span<const PeriodSaleRow> hot, std::span<const PeriodSaleRow> archived,
                            const std::function<void(const PeriodSaleRow&)>& visit);

// Signed sums of sales, exact while they run, held at the ends of the 64-bit
// range when read.
class SalesTally {
 public:
  void add_sale(std::int64_t amount, const std::string& key, int sign);
  void add_total(std::int64_t amount) { total_ += amount; }
  void add_count(std::int64_t count) { count_ += count; }
  void add_payment(const std::string& key, std::int64_t amount) { by_payment_[key] += amount; }
  records::SalesTotals totals() const;

 private:
  __extension__ using Wide = __int128;
  Wide total_ = 0;
  Wide count_ = 0;
  std::map<std::string, Wide> by_payment_;
};

// The period's sales: distinct hot and archived sales that are not voided
// and whose business day lies from from_day to to_day, plus the compacted
// days of that span. An unreadable created_at or by_payment prints a yellow
// line; the sale is left out, the day's split goes under "0".
records::SalesTotals period_sales_totals(std::string_view from_day, std::string_view to_day,
                                         std::span<const PeriodSaleRow> hot, std::span<const PeriodSaleRow> archived,
                                         std::span<const CompactedDayRow> compacted);

// Which expenses a period reads: every one in force, or those whose create
// is queued for upload.
enum class ExpenseSelection { InForce, QueuedCreate };

// The expense rows of the selection whose date text lies in [lo, hi), after
// making sure `expenses`.`voided_at` exists.
PeriodResult<std::vector<records::ExpenseAmountRow>> period_expense_rows(const db::SharedPool& pool,
                                                                          std::string_view lo, std::string_view hi,
                                                                          ExpenseSelection selection);

// Whether a stored expense date lies within [from, to]; none when the date
// is unreadable.
std::optional<bool> expense_in_period(util::Instant from, util::Instant to, std::string_view date);

// The expenses whose date lies within [from, to], by category, the largest
// first; an unreadable date prints a yellow line and is left out.
records::ExpenseTotals period_expense_totals(util::Instant from, util::Instant to,
                                             std::span<const records::ExpenseAmountRow> rows);

// The command body.
PeriodResult<records::PeriodSummary> get_period_summary(std::string_view from, std::string_view to);

}  // namespace belmo::history
