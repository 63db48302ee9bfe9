#include "modules/history/repository.hpp"

#include "db/daily_totals.hpp"
#include "db/sale_rows.hpp"

#include "db/sale_item_totals.hpp"
#include "db/sale_order_rows.hpp"
#include "db/sales_database.hpp"
#include "db/transaction.hpp"
#include "http/db_failure.hpp"
#include "util/clock.hpp"
#include "util/local_zone.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"
#include "util/try.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace belmo::history {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using util::Instant;

// ---- windows ----

// The instant a local day starts its business day: 03:00 local time. A
// repeated 03:00 starts at its first occurrence; a skipped one at the clock
// change itself (the first instant whose local time is past 03:00).
Instant local_three_am(std::chrono::year_month_day date) {
  const auto wall = std::chrono::nanoseconds(hours{3});
  const util::WallTimeInstants found = util::LocalZone::resolve(date, wall);
  if (found.count > 0) return found.earliest();
  // Skipped: the change lies between 03:00 read with the largest plausible
  // offset and with the smallest; search it on whole seconds.
  const Instant naive = util::utc_instant_of(std::chrono::sys_days{date}, wall);
  Instant low = util::shifted(naive, -hours{15});   // before the change: local time below 03:00
  Instant high = util::shifted(naive, hours{15});  // after the change: local time past 03:00
  const auto past_three = [&](Instant t) {
    const util::LocalDateTime local = util::LocalZone::local_of(t);
    if (local.date != date) return std::chrono::sys_days{local.date} > std::chrono::sys_days{date};
    return local.time_of_day >= wall;
  };
  while (high - low > seconds{1}) {
    const Instant mid = low + (high - low) / 2;
    (past_three(mid) ? high : low) = mid;
  }
  return util::from_unix_seconds(util::unix_seconds(high));  // the whole second, saturating
}

std::chrono::year_month_day first_of_month(std::chrono::year_month_day date) {
  return std::chrono::year_month_day{date.year(), date.month(), std::chrono::day{1}};
}

// The stored (UTC) bounds of the business day that starts on the local date
// of `at`, 86,400 s long.
std::pair<std::string, std::string> day_window(Instant at) {
  const Instant start = local_three_am(util::LocalZone::local_of(at).date);
  return {util::to_rfc3339(start), util::to_rfc3339(start + seconds{86'400})};
}

// ---- reading ----

std::uint32_t saturating_amount(double sum) {
  if (!(sum > 0.0)) return 0;  // negative and NaN
  if (sum >= static_cast<double>(kMaxAmount)) return kMaxAmount;
  return static_cast<std::uint32_t>(sum);
}

std::uint32_t saturating_amount(std::int64_t value) {
  if (value < 0) return 0;
  if (value > static_cast<std::int64_t>(kMaxAmount)) return kMaxAmount;
  return static_cast<std::uint32_t>(value);
}

// One business day of the month view, shaped as a sale with one line.
records::Sale month_day_of(std::string local_day, std::uint32_t total) {
  records::Sale day;
  day.created_at = std::move(local_day);
  day.status = 1;
  day.payment_method = 0;
  day.order_number = std::string();
  day.note = std::string();
  day.destination = records::Destination::Llevar;
  records::SaleItem item;
  item.quantity = 1;
  item.status = 1;
  item.product_unit_price = total;
  item.total_price = total;
  day.items.push_back(std::move(item));
  return day;
}

// A created_at is archived as it was given; the windows of days compare the
// copy in the canonical form of its instant that the insert stores beside it.
std::string stored_created_at(const std::optional<std::string>& given) {
  return given ? *given : util::to_rfc3339(util::now());
}

// The sale an archive record stores, without its lines: every stored
// column of the archive, so that a new column of the sale's table asks for
// its case here.
records::Sale archived_sale_of(const SaleArchiveRecord& record, const std::string& id,
                               const std::string& created_at) {
  records::Sale sale;
  using Field = records::SaleColumnField;
  for (const records::SaleColumn& column : records::sale_columns()) {
    switch (column.field) {
      case Field::Id: sale.id = id; break;
      case Field::CreatedAt: sale.created_at = created_at; break;
      case Field::Status: sale.status = record.status; break;
      case Field::PaymentMethod: sale.payment_method = record.payment_method.value_or(0); break;
      // Stored as "1"; emplaced, since g++ 12 misreads a literal assigned to
      // an optional string as an overlapping copy (-Wrestrict).
      case Field::OrderNumber: sale.order_number.emplace("1"); break;
      case Field::Note: sale.note = record.note; break;
      case Field::Destination: sale.destination = record.destination; break;
      case Field::ElectronicInvoiceId: sale.electronic_invoice_id = record.electronic_invoice_id; break;
      case Field::CreditNoteStatus: sale.credit_note_status = record.credit_note_status; break;
      case Field::CreditNoteError: sale.credit_note_error = record.credit_note_error; break;
      case Field::SaleTotal:  // bound from the record's total
      case Field::SyncedAt:
      case Field::InvoicedHint:
      case Field::CreatedAtUtc: break;
    }
  }
  return sale;
}

// ---- statements ----

// SQLite's 'localtime' asks the C runtime for the offset of every row, which
// is most of the month's time. Where the zone keeps one offset from two days
// before the window to two days after it (a margin for texts stored with
// another offset, whose instant lies up to a day from their text), adding
// that offset gives every row the local time 'localtime' gives it. Months
// with a clock change keep 'localtime', and so do months outside
// 1971..2037, where SQLite built with a 32-bit time_t takes the offset of a
// substitute year. Sampled every 6 hours: no zone changes its clock and back
// within that.
std::optional<std::string> fixed_local_shift(Instant from, Instant to) {
  const Instant first = util::shifted(from, -hours{48});
  const Instant last = util::shifted(to, hours{48});
  const auto in_range = [](Instant t) {
    const int year = static_cast<int>(util::LocalZone::local_of(t).date.year());
    return year >= 1971 && year <= 2037;
  };
  if (!in_range(first) || !in_range(last)) return std::nullopt;
  const std::chrono::seconds offset = util::LocalZone::offset_at(first);
  for (Instant t = first; t < last; t = util::shifted(t, hours{6})) {
    if (util::LocalZone::offset_at(t) != offset) return std::nullopt;
  }
  if (util::LocalZone::offset_at(last) != offset) return std::nullopt;
  return fmt::format("{} seconds", (offset - hours{3}).count());
}

class SqliteSaleHistory final : public SaleHistoryRepository {
 public:
  explicit SqliteSaleHistory(db::SharedPool pool) : pool_(std::move(pool)) {}

  Result<std::vector<records::Sale>> history_day_sales(Instant at) override {
    const auto [from, to] = day_window(at);

    constexpr std::string_view kSalesLabel = "Get all sales hostory has error: ";
    constexpr std::string_view kItemsLabel = "Get all sale items has error: ";
    auto lease = acquire();
    if (!lease) return http::db_failure(kSalesLabel, lease.error());
    auto rows = db::sale_rows::archived_between(lease->connection(), from, to);
    if (!rows) return http::db_failure(kSalesLabel, rows.error());
    auto item_rows = db::sale_rows::archived_lines_between(lease->connection(), from, to);
    if (!item_rows) return http::db_failure(kItemsLabel, item_rows.error());

    std::unordered_map<std::string, std::vector<records::SaleItem>> items_by_sale;
    for (const auto& item_row : *item_rows) {
      items_by_sale[item_row.sale_id].push_back(db::sale_item_with_total(item_row));
    }
    std::vector<records::Sale> sales;
    sales.reserve(rows->size());
    for (auto& row : *rows) {
      records::Sale sale = std::move(row.sale);
      if (auto it = items_by_sale.find(sale.id); it != items_by_sale.end()) {
        sale.items = std::move(it->second);
        items_by_sale.erase(it);
      }
      sales.push_back(std::move(sale));
    }
    return sales;
  }

  std::optional<DayText> history_day_text(Instant at) override {
    const auto [from, to] = day_window(at);
    auto lease = acquire();
    if (!lease) return std::nullopt;
    return write_day_text(lease->connection(), from, to);
  }

  Result<std::vector<records::Sale>> history_month_totals(Instant at) override {
    const auto first = first_of_month(util::LocalZone::local_of(at).date);
    const auto next = first_of_month(std::chrono::year_month_day{std::chrono::sys_days{first} + std::chrono::days{31}});
    // The month runs from its first business day's start up to (not
    // including) the start of the next month's first business day, so every
    // sale belongs to exactly one month.
    const Instant start = local_three_am(first);
    const Instant end = local_three_am(next);
    const std::string from = util::to_rfc3339(start);
    const std::string to = util::to_rfc3339(end);

    constexpr std::string_view kLabel = "Get all sales has error: ";
    auto lease = acquire();
    if (!lease) return http::db_failure(kLabel, lease.error());
    const auto read_day = [](const db::Row& row) -> std::expected<db::DailyTotalRow, db::DbError> {
      // A created_at that SQLite cannot read has no local day.
      if (row.is_null(0)) {
        auto error = db::DbError::layer(db::ErrorKind::ColumnDecode,
                                        "error decoding column \"local_day\": unexpected null value");
        error.column = "local_day";
        error.column_index = 0;
        return std::unexpected(std::move(error));
      }
      return db::daily_total_from_row(row);
    };
    const std::optional<std::string> shift = fixed_local_shift(start, end);
    auto rows = shift ? lease->connection().query_all(db::sale_rows::archived_day_totals_sql(true), read_day, from,
                                                      to, *shift)
                      : lease->connection().query_all(db::sale_rows::archived_day_totals_sql(false), read_day, from,
                                                      to);
    if (!rows) return http::db_failure(kLabel, rows.error());
    std::vector<records::Sale> days;
    days.reserve(rows->size());
    for (auto& row : *rows) days.push_back(month_day_of(std::move(row.local_day), saturating_amount(row.daily_total)));
    return days;
  }

  Result<void> archive_sales(const std::vector<SaleArchiveRecord>& records) override {
    constexpr std::string_view kBeginLabel = "Transaction begin error: ";
    constexpr std::string_view kSaleLabel = "Insert sale error: ";
    constexpr std::string_view kItemLabel = "Insert sale item error: ";
    auto lease = acquire();
    if (!lease) return http::db_failure(kBeginLabel, lease.error());
    db::Connection& connection = lease->connection();
    auto tx = db::Transaction::begin(connection, db::TransactionKind::Immediate);
    if (!tx) return http::db_failure(kBeginLabel, tx.error());
    for (const auto& record : records) {
      const std::string id = record.id ? *record.id : util::new_uuid_v4();
      const std::string created_at = stored_created_at(record.created_at);
      const records::Sale sale = archived_sale_of(record, id, created_at);
      auto inserted = db::sale_rows::insert(
          connection, records::SaleStore::Archive,
          records::StoredSale{.sale = sale, .total = record.total, .method_stated = record.payment_method.has_value()});
      if (!inserted) return http::db_failure(kSaleLabel, inserted.error());
      if (*inserted == 0) continue;  // already archived: left as it was
      std::vector<records::SaleItem> lines;
      lines.reserve(record.items.size());
      for (const auto& item : record.items) {
        lines.push_back(records::SaleItem{.id = util::new_uuid_v4(),
                                               .product_id = item.product_id,
                                               .product_name = item.product_name,
                                               .product_unit_price = item.product_unit_price,
                                               .total_price = records::line_total(item.product_unit_price, item.quantity),
                                               .quantity = item.quantity,
                                               .sale_id = id,
                                               .status = 0});
      }
      if (auto done = db::sale_rows::insert_archived_lines(connection, lines); !done) {
        return http::db_failure(kItemLabel, done.error());
      }
    }
    if (auto committed = tx->commit(); !committed) {
      return http::db_failure("Transaction commit error: ", committed.error());
    }
    return {};
  }

  Result<void> history_noop() override { return {}; }

  Result<void> upsert_daily_total(const DailyTotalUpsert& upsert) override {
    constexpr std::string_view kLabel = "Upsert daily_total error: ";
    auto lease = acquire();
    if (!lease) return http::db_failure(kLabel, lease.error());
    auto done = db::daily_totals::upsert_figures(lease->connection(),
                                                 db::daily_totals::DayFigures{.business_day = upsert.business_day,
                                                                              .total = upsert.total,
                                                                              .sale_count = upsert.sale_count,
                                                                              .by_payment = upsert.by_payment,
                                                                              .updated_at = upsert.updated_at});
    if (!done) return http::db_failure(kLabel, done.error());
    return {};
  }

  Result<bool> set_day_reconcile_result(const ReconcileOutcome& outcome) override {
    constexpr std::string_view kLabel = "Record reconciliation error: ";
    const std::string now = util::to_rfc3339(util::now());
    auto lease = acquire();
    if (!lease) return http::db_failure(kLabel, lease.error());
    auto done = db::daily_totals::record_reconcile(
        lease->connection(), db::daily_totals::ReconcileRecord{.business_day = outcome.business_day,
                                                               .verified = outcome.verified,
                                                               .server_total = outcome.server_total,
                                                               .last_reconcile_error = outcome.last_reconcile_error,
                                                               .at = now});
    if (!done) return http::db_failure(kLabel, done.error());
    return *done > 0;
  }

  Result<std::optional<std::string>> day_status(std::string_view business_day) override {
    constexpr std::string_view kLabel = "Get daily status error: ";
    auto lease = acquire();
    if (!lease) return http::db_failure(kLabel, lease.error());
    auto status = db::daily_totals::status_of(lease->connection(), business_day);
    if (!status) return http::db_failure(kLabel, status.error());
    return std::move(*status);
  }

  Result<std::optional<records::DailySummary>> daily_total(std::string_view business_day) override {
    constexpr std::string_view kLabel = "Get daily summary error: ";
    auto lease = acquire();
    if (!lease) return http::db_failure(kLabel, lease.error());
    auto found = db::daily_totals::summary_of(lease->connection(), business_day);
    if (!found) return http::db_failure(kLabel, found.error());
    if (!*found) return std::nullopt;
    db::daily_totals::DaySummaryRow& row = **found;
    records::DailySummary summary;
    summary.business_day = std::move(row.figures.business_day);
    summary.total = saturating_amount(row.figures.total);
    summary.sale_count = saturating_amount(row.figures.sale_count);
    summary.by_payment = std::move(row.figures.by_payment);
    summary.status = std::move(row.status);
    summary.detail_available = summary.status != "compacted";
    return summary;
  }

  Result<std::vector<std::string>> verified_days_before(std::string_view cutoff_day) override {
    constexpr std::string_view kLabel = "Get compactable days error: ";
    auto lease = acquire();
    if (!lease) return http::db_failure(kLabel, lease.error());
    auto days = db::daily_totals::verified_days_before(lease->connection(), cutoff_day);
    if (!days) return http::db_failure(kLabel, days.error());
    return std::move(*days);
  }

  Result<std::uint64_t> compact_day(std::string_view business_day, const std::vector<std::string>& sale_ids) override {
    constexpr std::string_view kBeginLabel = "Compact day transaction begin error: ";
    constexpr std::string_view kItemsLabel = "Delete sale_items error: ";
    constexpr std::string_view kSaleLabel = "Delete archived sale error: ";
    auto lease = acquire();
    if (!lease) return http::db_failure(kBeginLabel, lease.error());
    db::Connection& connection = lease->connection();
    auto tx = db::Transaction::begin(connection, db::TransactionKind::Immediate);
    if (!tx) return http::db_failure(kBeginLabel, tx.error());

    std::uint64_t removed = 0;
    for (const auto& id : sale_ids) {
      if (auto done = db::sale_rows::remove_lines(connection, id); !done) {
        return http::db_failure(kItemsLabel, done.error());
      }
      auto done = db::sale_rows::remove_one(connection, id);
      if (!done) return http::db_failure(kSaleLabel, done.error());
      removed += static_cast<std::uint64_t>(*done);
    }
    auto marked = db::daily_totals::mark_compacted(connection, business_day, util::to_rfc3339(util::now()));
    if (!marked) return http::db_failure("Mark day compacted error: ", marked.error());
    if (auto committed = tx->commit(); !committed) {
      return http::db_failure("Compact day commit error: ", committed.error());
    }
    return removed;
  }

 private:
  std::expected<db::PooledConnection, db::DbError> acquire() {
    if (!pool_) return std::unexpected(db::DbError::layer(db::ErrorKind::Misuse, "no pool for sales.sqlite"));
    return pool_->acquire();
  }

  db::SharedPool pool_;
};

}  // namespace

SharedSaleHistory make_sale_history_repository(db::SharedPool pool) {
  return std::make_shared<SqliteSaleHistory>(std::move(pool));
}

Instant business_day_start(std::chrono::year_month_day date) { return local_three_am(date); }

}  // namespace belmo::history
