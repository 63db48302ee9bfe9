/*
 * Sums a period's sales and expenses out of the main and the sales database. open_period turns the
 * two bounds into a frame of instants, local days and a wider text window; the readers fetch rows
 * by that window, and the exact tests (sale_business_day, expense_in_period) then decide on each
 * row in memory. Sales run through for_each_distinct_sale into a SalesTally, where ready-made sums
 * of compacted days join them. The readers take a pool and lease a connection per call, so the
 * parts of one summary are read one after another and not in one snapshot.
 */
#include "modules/history/period.hpp"

#include "db/daily_totals.hpp"
#include "db/sale_rows.hpp"

#include "db/sales_database.hpp"
#include "db/transaction.hpp"
#include "http/db_failure.hpp"
#include "json/dump.hpp"
#include "json/read.hpp"
#include "modules/expenses/voids.hpp"
#include "outbox/rows.hpp"
#include "records/entity_kind.hpp"
#include "util/business_day.hpp"
#include "util/local_zone.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/wide_sum.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace belmo::history {
namespace {

using std::chrono::sys_days;

// The date bounds are compared as text, so the window is a coarse filter: rows near its ends come
// back too and must still pass expense_in_period.
constexpr std::string_view kExpenses =
    "SELECT amount, date, category\n"
    "FROM expenses\n"
    "WHERE voided_at IS NULL AND date >= ? AND date < ?";

// The same, for the expenses of the ids bound as a JSON array, in id order:
// the order their totals have always been made in, which decides between
// categories of equal total.
constexpr std::string_view kExpensesOfIds =
    "SELECT amount, date, category\n"
    "FROM expenses\n"
    "WHERE voided_at IS NULL AND date >= ? AND date < ?\n"
    "AND id IN (SELECT value FROM json_each(?))\n"
    "ORDER BY id";

// The in-force expenses of [lo, hi) whose create is queued, dead or live.
// The queue and the expenses are read in one snapshot, so that an expense
// uploaded meanwhile is never counted by a queue row already gone.
std::expected<std::vector<records::ExpenseAmountRow>, db::DbError> queued_expense_rows(db::Connection& connection,
                                                                                       std::string_view lo,
                                                                                       std::string_view hi) {
  // Leaving early through a TRY skips the commit, and an error is returned in place of the rows.
  auto snapshot = TRY(db::Transaction::begin(connection));
  const auto queued_ids = TRY(outbox::entity_ids_with_row_of(connection, records::kinds::expense, "create"));
  // The ids travel as one JSON text in a single parameter, so the statement is the same for any
  // number of them; an empty list is "[]", which json_each turns into no rows.
  auto rows = TRY(connection.query_all(kExpensesOfIds, records::expense_amount_from_row<db::Row>, lo, hi,
                                       json::dump_compact(nlohmann::json(queued_ids))));
  TRY(snapshot.commit());
  return rows;
}

// The cells are taken by position, so their order here must match the columns of period_sales_sql
// for both stores. payment_method is the one cell read as optional; payment_key later turns its
// absence into 0.
std::expected<PeriodSaleRow, db::DbError> sale_row_of(const db::Row& row) {
  auto cells = TRY(row.get_all<std::string, std::string, std::int64_t, std::optional<std::int64_t>, std::int64_t>());
  auto& [id, created_at, status, payment_method, total] = cells;
  return PeriodSaleRow{std::move(id), std::move(created_at), status, payment_method, total};
}

// Shared by the hot and the archived read, which differ in pool, statement and `what`, the words
// that tell the user which read failed. The rows own their texts, so they outlive the lease.
PeriodResult<std::vector<PeriodSaleRow>> sale_rows(const db::SharedPool& pool, std::string_view sql,
                                                   std::string_view lo, std::string_view hi, std::string_view what) {
  auto lease = pool->acquire();
  if (!lease) return http::db_failure(fmt::format("Resumen del periodo — {}: ", what), lease.error());
  auto rows = lease->connection().query_all(sql, sale_row_of, lo, hi);
  if (!rows) return http::db_failure(fmt::format("Resumen del periodo — {}: ", what), rows.error());
  return std::move(*rows);
}

// The instant of a local wall time: the earlier of a repeated one, none for
// a skipped one.
std::optional<util::Instant> local_instant(std::chrono::year_month_day date, std::chrono::nanoseconds time_of_day) {
  const util::WallTimeInstants found = util::LocalZone::resolve(date, time_of_day);
  if (found.count == 0) return std::nullopt;
  return found.earliest();
}

using Wide = util::WideSum;

}  // namespace

// Equal bounds pass and give a period of a single instant, since both ends are included by
// expense_in_period. `from` is checked first, so when neither text can be read the message names
// `from`.
PeriodResult<std::pair<util::Instant, util::Instant>> parse_period_bounds(std::string_view from, std::string_view to) {
  auto start = util::parse_rfc3339(from);
  if (!start) return std::unexpected(http::CommandError::api_error("`from` debe ser una fecha ISO válida."));
  auto end = util::parse_rfc3339(to);
  if (!end) return std::unexpected(http::CommandError::api_error("`to` debe ser una fecha ISO válida."));
  if (*start > *end) return std::unexpected(http::CommandError::api_error("`from` no puede ser posterior a `to`."));
  return std::pair{*start, *end};
}

PeriodResult<PeriodFrame> open_period(std::string_view from, std::string_view to) {
  // The bounds are checked before either pool is asked for, so a bad date is reported as such even
  // when a database cannot be opened.
  auto bounds = TRY(parse_period_bounds(from, to));
  auto main = db::get_pool();
  if (!main) return http::db_failure("", main.error());
  auto history = db::get_sales_pool();
  if (!history) return http::db_failure("", history.error());
  // Sales are judged by whole business days and expenses by exact instants, so the frame carries
  // both forms of the bounds. The days are the local calendar dates of the two instants, not their
  // business days.
  const auto from_date = util::LocalZone::local_of(bounds.first).date;
  const auto to_date = util::LocalZone::local_of(bounds.second).date;
  auto [lo, hi] = period_query_window(from_date, to_date);
  return PeriodFrame{bounds.first,         bounds.second, util::format_day(from_date), util::format_day(to_date),
                     std::move(lo),         std::move(hi),  std::move(*main),            std::move(*history)};
}

// The forms are tried from the most explicit to the least: a text with its own offset is taken at
// its word, and the local zone is used only when the text has none. The result is none when no
// form fits or the local time was skipped by a clock change.
std::optional<util::Instant> parse_stored_timestamp(std::string_view raw) {
  const std::string text = util::trim_white_space(raw);
  // RFC 3339, with 'T' or a blank before the time.
  if (auto instant = util::parse_rfc3339(text)) return *instant;
  // "date time offset": the same once the blank before the offset goes.
  if (text.size() > 10 && text[10] == ' ') {
    // In "2024-05-01 10:00:00 -03:00" the last blank stands at 19 and the six characters after it
    // are the offset, so "2024-05-01 10:00:00-03:00" is parsed. In "2024-05-01 10:00:00" the last
    // blank is the one at 10, before the time, and the text falls through to the local form.
    const auto blank = text.rfind(' ');
    const std::string_view offset = std::string_view(text).substr(blank + 1);
    if (blank > 10 && offset.size() == 6 && (offset[0] == '+' || offset[0] == '-')) {
      if (auto instant = util::parse_rfc3339(text.substr(0, blank) + std::string(offset))) return *instant;
    }
  }
  // A local wall time: its fields are read as if they were UTC, then placed
  // in the local zone.
  if (text.size() > 10 && (text[10] == 'T' || text[10] == ' ')) {
    // The added "Z" serves only to get the text through the parser; the instant it gives is taken
    // apart again and never returned as it is.
    if (auto wall = util::parse_rfc3339(text + "Z")) {
      const util::UtcDayTime fields = util::utc_day_time(*wall);
      return local_instant(std::chrono::year_month_day{fields.date}, fields.time_of_day);
    }
    return std::nullopt;
  }
  // A bare date stands for local midnight at its start.
  if (auto date = util::parse_day(text)) return local_instant(*date, std::chrono::nanoseconds{0});
  return std::nullopt;
}

// Widens the period by whole days because a stored text may carry another offset than the local
// one, and a business day does not start at midnight. From 2024-03-10 to 2024-03-12 gives
// "2024-03-08" and "2024-03-15"; as the upper text is excluded in the expense statements, their
// last day read is the 14th. Narrowing it could lose rows that the exact tests would have kept.
std::pair<std::string, std::string> period_query_window(std::chrono::year_month_day from_date,
                                                        std::chrono::year_month_day to_date) {
  return {util::format_day(std::chrono::year_month_day{sys_days{from_date} - std::chrono::days{2}}),
          util::format_day(std::chrono::year_month_day{sys_days{to_date} + std::chrono::days{3}})};
}

PeriodResult<std::vector<PeriodSaleRow>> period_hot_sales(const db::SharedPool& pool, std::string_view lo,
                                                          std::string_view hi) {
  return sale_rows(pool, db::sale_rows::period_sales_sql(records::SaleStore::Main), lo, hi,
                   "ventas de la tabla caliente");
}

PeriodResult<std::vector<PeriodSaleRow>> period_archived_sales(const db::SharedPool& pool, std::string_view lo,
                                                               std::string_view hi) {
  return sale_rows(pool, db::sale_rows::period_sales_sql(records::SaleStore::Archive), lo, hi, "ventas archivadas");
}

// Takes days and not the wider window: a compacted row is already filed under its business day, so
// there is no timestamp to allow for.
PeriodResult<std::vector<CompactedDayRow>> period_compacted_days(const db::SharedPool& pool, std::string_view from_day,
                                                                 std::string_view to_day) {
  constexpr std::string_view kWhat = "días compactados";
  auto lease = pool->acquire();
  if (!lease) return http::db_failure(fmt::format("Resumen del periodo — {}: ", kWhat), lease.error());
  auto rows = db::daily_totals::compacted_between(lease->connection(), from_day, to_day);
  if (!rows) return http::db_failure(fmt::format("Resumen del periodo — {}: ", kWhat), rows.error());
  return std::move(*rows);
}

std::string payment_key(const std::optional<std::int64_t>& payment_method) {
  return records::period_summary_helper(payment_method.value_or(0));
}

// None means that created_at could not be read, which callers must keep apart from a day outside
// the period: period_sales_totals logs the first and drops the second silently.
std::optional<std::string> sale_business_day(const PeriodSaleRow& row) {
  auto instant = parse_stored_timestamp(row.created_at);
  if (!instant) return std::nullopt;
  return util::business_day_of(*instant);
}

bool is_voided_status(std::int64_t status) { return status == 0 || status == 2; }

// The hot rows go first, so a sale present in both stores is visited once, with its hot status and
// total. `seen` holds views into the rows' ids, so `visit` must not change or free the rows behind
// the spans.
void for_each_distinct_sale(std::span<const PeriodSaleRow> hot, std::span<const PeriodSaleRow> archived,
                            const std::function<void(const PeriodSaleRow&)>& visit) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(hot.size() + archived.size());
  for (const auto rows : {hot, archived}) {
    for (const PeriodSaleRow& row : rows) {
      if (seen.insert(row.id).second) visit(row);
    }
  }
}

void SalesTally::add_sale(std::int64_t amount, const std::string& key, int sign) {
  // The sign is widened before the multiplication, so the product is worked out in the wide type
  // and not in 64 bits.
  const Wide signed_amount = static_cast<Wide>(sign) * amount;
  total_ += signed_amount;
  count_ += sign;
  by_payment_[key] += signed_amount;
}

// Sums are held to 64 bits here and not while adding, so a later subtraction still works on the
// full sum. Each figure is held by itself, so at the limit the methods need not add up to the
// total.
records::SalesTotals SalesTally::totals() const {
  records::SalesTotals out;
  out.total = util::held_to_i64(total_);
  out.sale_count = util::held_to_i64(count_);
  for (const auto& [key, amount] : by_payment_) out.by_payment_method.emplace(key, util::held_to_i64(amount));
  return out;
}

records::SalesTotals period_sales_totals(std::string_view from_day, std::string_view to_day,
                                         std::span<const PeriodSaleRow> hot, std::span<const PeriodSaleRow> archived,
                                         std::span<const CompactedDayRow> compacted) {
  SalesTally tally;
  for_each_distinct_sale(hot, archived, [&](const PeriodSaleRow& row) {
    if (is_voided_status(row.status)) return;
    const auto day = sale_business_day(row);
    if (!day) {
      util::log::warn("Resumen del periodo: venta {} con created_at ilegible ({}), no se cuenta", row.id,
                      row.created_at);
      return;
    }
    // Days are compared as text, which works because year, month and day stand in that order; both
    // end days count.
    if (*day < from_day || *day > to_day) return;
    tally.add_sale(row.total, payment_key(row.payment_method), +1);
  });
  // A compacted day comes as finished sums, so they go straight into the tally with no status or
  // timestamp test.
  for (const CompactedDayRow& day : compacted) {
    if (day.business_day < from_day || day.business_day > to_day) continue;
    tally.add_total(day.total);
    tally.add_count(day.sale_count);
    auto split = json::parse_json_reply<std::map<std::string, std::int64_t>>(day.by_payment);
    if (!split) {
      util::log::warn("Resumen del periodo: by_payment ilegible en {} ({})", day.business_day, split.error().text());
      // The day's total and count are already in the tally, so its whole total goes under "0" to
      // keep the methods adding up: an unreadable split of a 5000 day adds 5000 to "0".
      tally.add_payment("0", day.total);
      continue;
    }
    for (const auto& [key, amount] : *split) tally.add_payment(key, amount);
  }
  return tally.totals();
}

PeriodResult<std::vector<records::ExpenseAmountRow>> period_expense_rows(const db::SharedPool& pool,
                                                                          std::string_view lo, std::string_view hi,
                                                                          ExpenseSelection selection) {
  // Both statements name voided_at, so the column must be there before either runs. The call takes
  // the pool itself and is made before this function holds a lease.
  TRY(expenses::ensure_expenses_voided_at(pool));
  const bool queued = selection == ExpenseSelection::QueuedCreate;
  const std::string_view what = queued ? "gastos sin subir" : "gastos";
  auto lease = pool->acquire();
  if (!lease) return http::db_failure(fmt::format("Resumen del periodo — {}: ", what), lease.error());
  db::Connection& connection = lease->connection();
  auto rows = queued ? queued_expense_rows(connection, lo, hi)
                     : connection.query_all(kExpenses, records::expense_amount_from_row<db::Row>, lo, hi);
  if (!rows) return http::db_failure(fmt::format("Resumen del periodo — {}: ", what), rows.error());
  return std::move(*rows);
}

// Both ends are included, unlike the half-open text window. None marks an unreadable date, so that
// the caller can choose between logging it and treating it as outside.
std::optional<bool> expense_in_period(util::Instant from, util::Instant to, std::string_view date) {
  auto instant = parse_stored_timestamp(date);
  if (!instant) return std::nullopt;
  return *instant >= from && *instant <= to;
}

// Rows keep their incoming order on the way to expense_totals_of, which matters where categories
// tie on their total.
records::ExpenseTotals period_expense_totals(util::Instant from, util::Instant to,
                                             std::span<const records::ExpenseAmountRow> rows) {
  std::vector<records::ExpenseAmountRow> counted;
  counted.reserve(rows.size());
  for (const records::ExpenseAmountRow& row : rows) {
    const auto inside = expense_in_period(from, to, row.date);
    if (!inside) {
      util::log::warn("Resumen del periodo: gasto con fecha ilegible ({}), no se cuenta", row.date);
      continue;
    }
    if (*inside) counted.push_back(row);
  }
  return records::expense_totals_of(counted);
}

// Any failed read ends the command, so a summary with some parts left at zero is never returned as
// a success.
PeriodResult<records::PeriodSummary> get_period_summary(std::string_view from, std::string_view to) {
  auto frame = TRY(open_period(from, to));
  auto hot = TRY(period_hot_sales(frame.main, frame.lo, frame.hi));
  auto archived = TRY(period_archived_sales(frame.history, frame.lo, frame.hi));
  auto compacted = TRY(period_compacted_days(frame.history, frame.from_day, frame.to_day));
  records::PeriodSummary summary;
  summary.sales = period_sales_totals(frame.from_day, frame.to_day, hot, archived, compacted);
  auto expense_rows = TRY(period_expense_rows(frame.main, frame.lo, frame.hi, ExpenseSelection::InForce));
  summary.expenses = period_expense_totals(frame.from, frame.to, expense_rows);
  // The day texts are moved out last because the compacted read and the sales sums above still use
  // them.
  summary.from_day = std::move(frame.from_day);
  summary.to_day = std::move(frame.to_day);
  return summary;
}

}  // namespace belmo::history
