// The one owner of sales.sqlite's `daily_totals`: one row per business day
// ("%Y-%m-%d") with the day's figures (total, sale count, the per-payment
// breakdown as stored JSON text) and its reconciliation state ("archived",
// "verified", "mismatch", "compacted") with its bookkeeping. Every statement
// on the table is written here; the archiving pass, the reconciliation, the
// compaction, the void of an archived day and the period summary call these
// functions.
//
// Each function runs on the caller's connection (and inside the caller's
// transaction, when it holds one) and gives the database's error as it
// came; reporting it is the caller's. Any thread, on the thread that owns
// the connection.
#pragma once

#include "db/db_error.hpp"
#include "db/sale_order_rows.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::db {
class Connection;
}  // namespace belmo::db

namespace belmo::db::daily_totals {

template <class T>
using Result = std::expected<T, DbError>;

// A day's figures as they are written, with the time they were made.
struct DayFigures {
  std::string business_day;
  std::int64_t total = 0;
  std::int64_t sale_count = 0;
  std::string by_payment;
  std::string updated_at;
};

// ---- the figures ----

// A new day gets status "archived"; an existing day takes the new figures
// and updated_at and keeps its status and reconciliation columns.
Result<void> upsert_figures(Connection& c, const DayFigures& figures);

// A compacted day's figures made again (from the backend's detail, its
// sales being gone here); its reconciliation note is cleared. Only a
// compacted day changes; gives the rows changed.
Result<std::int64_t> rewrite_compacted_figures(Connection& c, const DayFigures& figures);

// ---- the reconciliation ----

// What a reconciliation learned about one day, recorded at `at`. verified:
// yes → "verified", no → "mismatch", none → status untouched (only the
// bookkeeping changes). A server total of none keeps the stored one.
struct ReconcileRecord {
  std::string_view business_day;
  std::optional<bool> verified;
  std::optional<std::int64_t> server_total;
  std::optional<std::string> last_reconcile_error;
  std::string_view at;
};

// Records it and counts the attempt; gives the rows changed (0: no row).
Result<std::int64_t> record_reconcile(Connection& c, const ReconcileRecord& record);

// A verified or mismatched day goes back to "archived" (its verification
// cleared) so that it is reconciled again; gives the rows changed.
Result<std::int64_t> reopen_for_reconcile(Connection& c, std::string_view business_day);

// ---- the compaction ----

// Marks the day "compacted" at `at` (its figures stay); gives the rows
// changed.
Result<std::int64_t> mark_compacted(Connection& c, std::string_view business_day, std::string_view at);

// Notes `note` as a compacted day's reconciliation error, so that its figures
// are made again later; gives the rows changed (0: the day is not compacted).
Result<std::int64_t> flag_compacted(Connection& c, std::string_view business_day, std::string_view note);

// The compacted days noted with `note`.
Result<std::vector<std::string>> compacted_days_flagged(Connection& c, std::string_view note);

// ---- reads ----

// The day's status, none when it has no row.
Result<std::optional<std::string>> status_of(Connection& c, std::string_view business_day);

// The day's figures and status, none when it has no row.
struct DaySummaryRow {
  DailyTotalsRow figures;
  std::string status;
};
Result<std::optional<DaySummaryRow>> summary_of(Connection& c, std::string_view business_day);

// The "verified" days strictly before `cutoff_day`, ascending.
Result<std::vector<std::string>> verified_days_before(Connection& c, std::string_view cutoff_day);

// The compacted days in [from_day, to_day] (both "%Y-%m-%d") with their
// figures.
Result<std::vector<DailyTotalsRow>> compacted_between(Connection& c, std::string_view from_day,
                                                      std::string_view to_day);

}  // namespace belmo::db::daily_totals
