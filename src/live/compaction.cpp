/*
 * Clears the sale detail of verified days older than the cutoff, one day at a time. Each listed
 * day is turned into its time window, its sales are read from the history, and their ids are
 * handed to `compact_day`. Failing to open the history or list the days ends the call with an
 * error, while trouble with a single day is logged, counted in `failed` and skipped, so later days
 * still get their turn.
 */
#include "live/compaction.hpp"

#include "db/sales_database.hpp"
#include "http/db_failure.hpp"
#include "live/day_window.hpp"
#include "modules/history/day_totals.hpp"
#include "modules/history/repository.hpp"
#include "util/business_day.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace belmo::live {
namespace {

// How old a verified day must be to lose its detail.
constexpr std::chrono::seconds kCompactionAge{7'776'000};  // 90 days

}  // namespace

std::expected<CompactionSummary, http::CommandError> compact_verified_days() {
  auto pool = db::get_sales_pool();
  if (!pool) return http::db_failure("", pool.error());
  auto repository = history::make_sale_history_repository(*pool);
  // The age is taken off the current instant first and the result is then named as a business day,
  // so the comparison is between days, not instants.
  const std::string cutoff = util::business_day_of(util::now() - kCompactionAge);
  auto days = TRY(repository->verified_days_before(cutoff));

  CompactionSummary summary;
  for (const std::string& day : days) {
    auto window = business_day_window(day);
    if (!window) {
      util::log::error("Compactación: día contable inválido '{}': {:?}", day, window.error());
      ++summary.failed;
      continue;
    }
    auto sales = history::sales_resume_day_sales(*repository, window->first);
    if (!sales) {
      util::log::error("Compactación: no se pudo leer el detalle de {}: {:?}", day, sales.error());
      ++summary.failed;
      continue;
    }
    std::vector<std::string> ids;
    ids.reserve(sales->size());
    for (const auto& sale : *sales) ids.push_back(sale.id);
    auto removed = repository->compact_day(day, ids);
    if (!removed) {
      util::log::error("Compactación de {} falló, se reintenta la próxima: {:?}", day, removed.error());
      ++summary.failed;
      continue;
    }
    util::log::success("Compactación {}: {} venta(s) borradas del detalle local, resumen conservado", day, *removed);
    ++summary.days;
    // Adds the count `compact_day` reports, not the number of ids sent.
    summary.sales += *removed;
  }
  return summary;
}

}  // namespace belmo::live
