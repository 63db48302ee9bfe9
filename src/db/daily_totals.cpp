/*
 * Takes a business day's row through its states with fixed SQL: the upsert creates it as archived,
 * a reconciliation makes it verified or mismatch, a reopen takes either back to archived, and
 * compaction makes it compacted, the state the rewrite and flag statements require. Values bind by
 * position, so each call lists its arguments in the order of the question marks, not of the
 * struct's fields. Nothing is kept between calls; the table holds all the state.
 */
#include "db/daily_totals.hpp"

#include "db/connection.hpp"
#include "db/row.hpp"
#include "util/try.hpp"

#include <utility>

namespace belmo::db::daily_totals {
namespace {

// The 'archived' status and the NULL verified_at apply to a new row only. On conflict just the
// listed columns change, so a verified day written again stays verified until another call changes
// its status. The conflict clause needs a unique key on business_day.
constexpr std::string_view kUpsertFigures =
    "INSERT INTO daily_totals (business_day, total, sale_count, by_payment, status, verified_at, updated_at) "
    "VALUES (?, ?, ?, ?, 'archived', NULL, ?) ON CONFLICT(business_day) DO UPDATE SET "
    "total = excluded.total, sale_count = excluded.sale_count, by_payment = excluded.by_payment, "
    "updated_at = excluded.updated_at";

// Clearing the error also takes the day off the list that compacted_days_flagged gives, so a day
// made again is not picked up twice.
constexpr std::string_view kRewriteCompacted =
    "UPDATE daily_totals SET total = ?, sale_count = ?, by_payment = ?, updated_at = ?, last_reconcile_error = "
    "NULL\n             WHERE business_day = ? AND status = 'compacted'";

// A NULL total makes COALESCE fall back to the stored value; the error column has no such
// fallback, so a record without an error erases the earlier text. The row is matched by day alone,
// whatever its status.
constexpr std::string_view kReconcileVerified =
    "UPDATE daily_totals SET status = 'verified', verified_at = ?, server_total = COALESCE(?, server_total), "
    "reconcile_attempts = reconcile_attempts + 1, last_reconcile_at = ?, last_reconcile_error = ? "
    "WHERE business_day = ?";
constexpr std::string_view kReconcileMismatch =
    "UPDATE daily_totals SET status = 'mismatch', verified_at = NULL, server_total = COALESCE(?, server_total), "
    "reconcile_attempts = reconcile_attempts + 1, last_reconcile_at = ?, last_reconcile_error = ? "
    "WHERE business_day = ?";
constexpr std::string_view kReconcileBookkeeping =
    "UPDATE daily_totals SET server_total = COALESCE(?, server_total), "
    "reconcile_attempts = reconcile_attempts + 1, last_reconcile_at = ?, last_reconcile_error = ? "
    "WHERE business_day = ?";

// The status list keeps a compacted day out: it gives 0 rows and stays compacted. The stored
// server total, attempt count and last error survive the reopening.
constexpr std::string_view kReopenForReconcile =
    "UPDATE daily_totals SET status = 'archived', verified_at = NULL\n         WHERE business_day = ? AND status IN "
    "('verified', 'mismatch')";

constexpr std::string_view kMarkCompacted =
    "UPDATE daily_totals SET status = 'compacted', updated_at = ? WHERE business_day = ?";
// The note shares its column with the reconciliation error, so a later record_reconcile on the
// same day replaces it.
constexpr std::string_view kFlagCompacted =
    "UPDATE daily_totals SET last_reconcile_error = ?\n         WHERE business_day = ? AND status = 'compacted'";
// The note is compared as a whole, so a search finds only days flagged with exactly the same text.
constexpr std::string_view kCompactedFlagged =
    "SELECT business_day FROM daily_totals WHERE status = 'compacted' AND last_reconcile_error = ?";

constexpr std::string_view kDayStatus = "SELECT status FROM daily_totals WHERE business_day = ?";
constexpr std::string_view kDaySummary =
    "SELECT business_day, total, sale_count, by_payment, status FROM daily_totals WHERE business_day = ?";
// Days compare as text, which matches date order because "%Y-%m-%d" has a fixed width:
// "2025-02-28" sorts before "2025-03-01". The cutoff day itself is left out.
constexpr std::string_view kVerifiedDaysBefore =
    "SELECT business_day FROM daily_totals WHERE status = 'verified' AND business_day < ? "
    "ORDER BY business_day ASC";
// Both ends are included, and a from_day after to_day matches nothing. Without an ORDER BY the
// rows come in no promised order.
constexpr std::string_view kCompactedBetween =
    "SELECT business_day, total, sale_count, by_payment\n"
    "FROM daily_totals\n"
    "WHERE status = 'compacted' AND business_day >= ? AND business_day <= ?";

Result<std::string> first_text(const Row& row) { return row.get<std::string>(0); }

}  // namespace

Result<void> upsert_figures(Connection& c, const DayFigures& figures) {
  TRY(c.execute_with(kUpsertFigures, figures.business_day, figures.total, figures.sale_count, figures.by_payment,
                     figures.updated_at));
  return {};
}

Result<std::int64_t> rewrite_compacted_figures(Connection& c, const DayFigures& figures) {
  return c.execute_with(kRewriteCompacted, figures.total, figures.sale_count, figures.by_payment, figures.updated_at,
                        figures.business_day);
}

Result<std::int64_t> record_reconcile(Connection& c, const ReconcileRecord& record) {
  // This tests whether there is a verdict, not what it says: a record holding false passes on to
  // the mismatch statement, and the dereference below needs a value to be present.
  if (!record.verified) {
    return c.execute_with(kReconcileBookkeeping, record.server_total, record.at, record.last_reconcile_error,
                          record.business_day);
  }
  if (*record.verified) {
    // The time is bound twice, first for verified_at and then for last_reconcile_at, with the
    // server total between them.
    return c.execute_with(kReconcileVerified, record.at, record.server_total, record.at, record.last_reconcile_error,
                          record.business_day);
  }
  return c.execute_with(kReconcileMismatch, record.server_total, record.at, record.last_reconcile_error,
                        record.business_day);
}

Result<std::int64_t> reopen_for_reconcile(Connection& c, std::string_view business_day) {
  return c.execute_with(kReopenForReconcile, business_day);
}

// The earlier status is not checked here, so the caller decides whether the day is ready to be
// compacted.
Result<std::int64_t> mark_compacted(Connection& c, std::string_view business_day, std::string_view at) {
  return c.execute_with(kMarkCompacted, at, business_day);
}

Result<std::int64_t> flag_compacted(Connection& c, std::string_view business_day, std::string_view note) {
  return c.execute_with(kFlagCompacted, note, business_day);
}

Result<std::vector<std::string>> compacted_days_flagged(Connection& c, std::string_view note) {
  return c.query_all(kCompactedFlagged, [](const Row& row) { return row.text(0); }, note);
}

Result<std::optional<std::string>> status_of(Connection& c, std::string_view business_day) {
  return c.query_optional(kDayStatus, first_text, business_day);
}

Result<std::optional<DaySummaryRow>> summary_of(Connection& c, std::string_view business_day) {
  return c.query_optional(
      kDaySummary,
      [](const Row& row) -> Result<DaySummaryRow> {
        auto figures = TRY(daily_totals_from_row(row));
        auto status = TRY(row.decode<std::string>("status"));
        return DaySummaryRow{std::move(figures), std::move(status)};
      },
      business_day);
}

Result<std::vector<std::string>> verified_days_before(Connection& c, std::string_view cutoff_day) {
  return c.query_all(kVerifiedDaysBefore, first_text, cutoff_day);
}

Result<std::vector<DailyTotalsRow>> compacted_between(Connection& c, std::string_view from_day,
                                                      std::string_view to_day) {
  return c.query_all(
      kCompactedBetween,
      [](const Row& row) -> Result<DailyTotalsRow> {
        // Read by position, so the types must follow the SELECT list. Total and count are both
        // integers: swapping them in the query would raise no error.
        auto cells = TRY(row.get_all<std::string, std::int64_t, std::int64_t, std::string>());
        auto& [day, total, count, by_payment] = cells;
        return DailyTotalsRow{std::move(day), total, count, std::move(by_payment)};
      },
      from_day, to_day);
}

}  // namespace belmo::db::daily_totals
