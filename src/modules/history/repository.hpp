// The sales history repository: the only way into a business's
// sales.sqlite — the archived copies of sales with their items, and
// `daily_totals`, one row per business day ("%Y-%m-%d") with the day's
// figures and its reconciliation state ("archived", "verified", "mismatch",
// "compacted").
//
// Users hold a shared handle (`SharedSaleHistory`) to the abstract
// interface; the one implementation works over the pool of "sales.sqlite".
// Any thread may call any operation at any time: each call borrows a
// connection of its own and blocks its thread until done. The repository has
// no lock of its own; ordering between the archiving pass, the void and the
// reconciliation is theirs to keep.
//
// Every operation yields its result or, after one red line on standard error
// naming the failed step and carrying the database error, `CommandError`
// `Unknown`. Times written here are canonical UTC RFC 3339 texts
// (util::to_rfc3339), so range filters compare texts.
#pragma once

#include "db/pool.hpp"
#include "http/command_error.hpp"
#include "modules/history/day_text.hpp"
#include "records/destination.hpp"
#include "records/history_records.hpp"
#include "records/sale_record.hpp"
#include "util/time.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::history {

// The largest amount (a total, a price) the history's records hold.
inline constexpr std::uint32_t kMaxAmount = std::numeric_limits<std::uint32_t>::max();

template <class T>
using Result = std::expected<T, http::CommandError>;

struct SaleArchiveItem {
  std::string product_id;
  std::string product_name;
  std::uint32_t product_unit_price = 0;
  std::uint16_t quantity = 0;

  friend bool operator==(const SaleArchiveItem&, const SaleArchiveItem&) = default;
};

// One sale to archive. An absent id gets a fresh UUID, an absent created_at
// the current time.
struct SaleArchiveRecord {
  std::vector<SaleArchiveItem> items;
  std::optional<std::string> id;
  std::optional<std::string> note;
  std::optional<std::string> created_at;
  std::optional<std::string> electronic_invoice_id;
  std::optional<std::string> credit_note_status;
  std::optional<std::string> credit_note_error;
  std::uint32_t total = 0;
  std::optional<std::uint8_t> payment_method;  // none: stored NULL
  records::Destination destination = records::Destination::Mesa;
  std::uint8_t status = 1;

  friend bool operator==(const SaleArchiveRecord&, const SaleArchiveRecord&) = default;
};

struct DailyTotalUpsert {
  std::string business_day;
  std::string by_payment;
  std::string updated_at;
  std::uint32_t total = 0;
  std::uint32_t sale_count = 0;
};

// What a reconciliation learned about one day. verified: yes → "verified",
// no → "mismatch", none → status untouched (only the bookkeeping changes).
struct ReconcileOutcome {
  std::string business_day;
  std::optional<bool> verified;
  std::optional<std::int64_t> server_total;  // none keeps the stored one
  std::optional<std::string> last_reconcile_error;
};

class SaleHistoryRepository {
 public:
  virtual ~SaleHistoryRepository() = default;

  // The sales of the business day that starts at 03:00 local time on the
  // local date of `at` (86,400 s long), newest first, with their items; voided
  // sales included.
  virtual Result<std::vector<records::Sale>> history_day_sales(util::Instant at) = 0;

  // The same day as the text of its list, written from the rows (see
  // day_text.hpp); none when that text cannot be had, and then
  // `history_day_sales` reads the day or reports what fails. Never logs.
  virtual std::optional<DayText> history_day_text(util::Instant at) = 0;

  // One pseudo-sale per business day of the local month of `at`, newest
  // first: createdAt the day's shifted local time ("YYYY-MM-DD HH:MM:SS"),
  // one item whose unit price and total are the day's total of non-voided
  // sales. Compacted days have no sales left and do not appear.
  virtual Result<std::vector<records::Sale>> history_month_totals(util::Instant at) = 0;

  // Stores the records in one transaction; a sale id already present is left
  // as it is (items included). On failure nothing of the call stays.
  virtual Result<void> archive_sales(const std::vector<SaleArchiveRecord>& records) = 0;

  // Touches nothing; always succeeds.
  virtual Result<void> history_noop() = 0;

  // A new day gets status "archived"; an existing day takes the new figures
  // and updated_at and keeps its status and reconciliation columns.
  virtual Result<void> upsert_daily_total(const DailyTotalUpsert& upsert) = 0;

  // Records a reconciliation; true when the day's row changed, false when
  // the day has no row.
  virtual Result<bool> set_day_reconcile_result(const ReconcileOutcome& outcome) = 0;

  // The day's status, none when it has no row.
  virtual Result<std::optional<std::string>> day_status(std::string_view business_day) = 0;

  // The day's row as the front end sees it, none when it has no row.
  virtual Result<std::optional<records::DailySummary>> daily_total(std::string_view business_day) = 0;

  // The "verified" days strictly before `cutoff_day`, ascending.
  virtual Result<std::vector<std::string>> verified_days_before(std::string_view cutoff_day) = 0;

  // In one transaction: deletes the given sales with their items and marks
  // the day "compacted" (its figures stay). Gives the number of sales removed.
  virtual Result<std::uint64_t> compact_day(std::string_view business_day,
                                            const std::vector<std::string>& sale_ids) = 0;
};

using SharedSaleHistory = std::shared_ptr<SaleHistoryRepository>;

// The repository over `pool` (a pool of a sales.sqlite at schema version 7).
SharedSaleHistory make_sale_history_repository(db::SharedPool pool);

// Where the business day of the local `date` starts, as `history_day_sales`
// windows it: 03:00 local, the first of the two when the clock repeats it,
// the clock change itself when the clock skips it.
util::Instant business_day_start(std::chrono::year_month_day date);

}  // namespace belmo::history
