/*
 * Corrects a business day's summary after its sales changed, by one of two paths. A day that still
 * has its sale rows is recomputed from them at once and then reopened. A compacted day is only
 * marked, and a later pass collects the marked days, fetches each one's sales from the server and
 * rewrites its figures. The mark stored in the database is the link between those two steps, so
 * the work outlasts the call that asked for it.
 */
#include "modules/sales/void_days.hpp"

#include "db/daily_totals.hpp"
#include "modules/history/day_totals.hpp"
#include "modules/history/repository.hpp"
#include "modules/sales/remote.hpp"
#include "modules/sales/void_guards.hpp"
#include "scope/background_task.hpp"
#include "util/business_day.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace belmo::sales {

// The totals are written before the day is reopened, so a failed recompute returns with the day's
// state untouched. The figures come from the sale rows and not from a difference, so the call can
// be repeated.
std::expected<void, http::CommandError> reopen_day_for_reconcile(const db::SharedPool& history_pool,
                                                                 std::string_view business_day) {
  auto bounds = util::business_day_bounds(business_day);
  if (!bounds) return std::unexpected(http::CommandError::unknown());
  auto repository = history::make_sale_history_repository(history_pool);
  auto sales = TRY(history::sales_resume_day_sales(*repository, bounds->first));
  if (auto written = history::recompute_daily_total(*repository, business_day, sales); !written) return written;
  auto connection = history_pool->acquire();
  if (!connection) return void_step_failure("reabrir el día para reconciliar", connection.error());
  auto reopened = db::daily_totals::reopen_for_reconcile(**connection, business_day);
  if (!reopened) return void_step_failure("reabrir el día para reconciliar", reopened.error());
  return {};
}

std::expected<bool, http::CommandError> mark_compacted_day(const db::SharedPool& history_pool,
                                                           std::string_view business_day) {
  auto connection = history_pool->acquire();
  if (!connection) return void_step_failure("marcar día compactado", connection.error());
  auto marked = db::daily_totals::flag_compacted(**connection, business_day, kVoidAfterCompaction);
  if (!marked) return void_step_failure("marcar día compactado", marked.error());
  return *marked > 0;
}

void recompute_compacted_day(const db::SharedPool& history_pool) {
  auto connection = history_pool->acquire();
  if (!connection) {
    util::log::error("No se pudieron leer los días compactados marcados: {}", db_error_diagnostic(connection.error()));
    return;
  }
  auto days = db::daily_totals::compacted_days_flagged(**connection, kVoidAfterCompaction);
  if (!days) {
    util::log::error("No se pudieron leer los días compactados marcados: {}", db_error_diagnostic(days.error()));
    return;
  }
  for (const std::string& day : *days) {
    // The service is asked with a moment, so it must fall inside the business day, which is cut at
    // 03:00 local. At an offset of -05:00 the day runs from 08:00Z to 08:00Z, and 12:00Z is 07:00
    // local, inside it; 00:00Z would be 19:00 of the day before.
    auto noon = util::parse_rfc3339(fmt::format("{}T12:00:00Z", day));
    if (!noon) continue;
    auto detail = remote_services::get_sales_by_day(util::unix_millis(*noon));
    // A day that fails here is passed over before the rewrite, so its mark survives for another
    // pass and the remaining days still get their turn.
    if (!detail) {
      util::log::warn("Día compactado {} con una anulación: no se pudo traer su detalle ({:?}); se reintenta", day,
                      detail.error());
      continue;
    }
    const auto totals = history::day_totals_from_sales(*detail);
    auto rewritten = db::daily_totals::rewrite_compacted_figures(
        **connection, db::daily_totals::DayFigures{.business_day = day,
                                                   .total = static_cast<std::int64_t>(totals.total),
                                                   .sale_count = static_cast<std::int64_t>(totals.sale_count),
                                                   .by_payment = totals.by_payment,
                                                   .updated_at = util::to_rfc3339(util::now())});
    if (!rewritten) util::log::error("No se pudo rehacer el resumen de {}: {}", day, db_error_diagnostic(rewritten.error()));
  }
}

// The closure owns its own pool handle, since the task may run after the caller has returned.
void spawn_recompute_compacted_days(db::SharedPool history_pool) {
  scope::spawn_background_task([pool = std::move(history_pool)] { recompute_compacted_day(pool); });
}

}  // namespace belmo::sales
