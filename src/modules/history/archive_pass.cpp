#include "modules/history/archive_pass.hpp"

#include "db/sale_rows.hpp"

#include "db/sales_database.hpp"
#include "http/db_failure.hpp"
#include "modules/history/archive.hpp"
#include "modules/factories.hpp"
#include "modules/history/day_totals.hpp"
#include "modules/sales/order_sales.hpp"
#include "modules/sales/repository.hpp"
#include "modules/sales/stock_effects.hpp"
#include "outbox/queue.hpp"
#include "outbox/readiness.hpp"
#include "records/entity_kind.hpp"
#include "util/business_day.hpp"
#include "util/clock.hpp"
#include "util/local_zone.hpp"
#include "util/log.hpp"
#include "util/kill_point.hpp"
#include "util/try.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace belmo::history {
namespace {

using http::CommandError;
using records::Sale;

// An instant whose local date is `date` (its noon; the date's first instant
// would do as well on a day without a clock change at noon).
util::Instant on_local_date(std::chrono::year_month_day date) {
  const auto noon = util::LocalZone::resolve(date, std::chrono::hours(12));
  if (noon.count > 0) return noon.earliest();
  return util::utc_instant_of(std::chrono::sys_days(date), std::chrono::hours(12));
}

// A history copy still active takes the hot row's void (1 → 0 or 2 only), as
// the invoiced hint is copied: the copy of an earlier pass keeps its status
// otherwise, and the day would count a voided sale.
Result<void> copy_voided_statuses(const db::SharedPool& history, const std::vector<Sale>& sales) {
  constexpr std::string_view kLabel = "Archivar ventas (copiar la anulación): ";
  std::optional<db::PooledConnection> lease;
  for (const Sale& sale : sales) {
    if (!records::is_voided(sale.status)) continue;
    if (!lease) {
      auto acquired = history->acquire();
      if (!acquired) return http::db_failure(kLabel, acquired.error());
      lease.emplace(std::move(*acquired));
    }
    auto done = db::sale_rows::set_status_if_active(**lease, sale.id, static_cast<std::int64_t>(sale.status));
    if (!done) return http::db_failure(kLabel, done.error());
  }
  return {};
}

// The day's totals from the day as the history holds it after the copy,
// each sale of the batch in place of its history copy: the batch alone would
// leave a day moved over two passes (a backlog, a stopped pass) with part of
// its figures, which become its only record once the day is compacted.
Result<void> recompute_day(SaleHistoryRepository& history, const std::string& day, const std::vector<Sale>& batch) {
  std::vector<Sale> merged;
  if (auto date = util::parse_day(day)) {
    auto held = TRY(history.history_day_sales(on_local_date(*date)));
    SaleIdSet in_batch;
    for (const Sale& sale : batch) in_batch.insert(sale.id);
    for (Sale& sale : held) {
      if (!in_batch.contains(sale.id)) merged.push_back(std::move(sale));
    }
  }
  merged.insert(merged.end(), batch.begin(), batch.end());
  return recompute_daily_total(history, day, merged);
}

}  // namespace

util::Instant business_day_start(util::Instant t) {
  // The text form is the bound the hot table's reads use; one rule for both.
  auto start = util::parse_rfc3339(sales::business_day_start_text(t));
  return start ? *start : t;
}

DayGroups group_by_business_day(std::vector<Sale> sales, std::string_view fallback_day) {
  DayGroups groups;
  for (Sale& sale : sales) {
    std::string day;
    if (auto at = util::parse_rfc3339(sale.created_at)) {
      day = util::business_day_of(*at);
    } else {
      util::log::error("Venta {} con created_at ilegible ({}), se agrupa bajo {}", sale.id, at.error(), fallback_day);
      day = std::string(fallback_day);
    }
    groups[day].push_back(std::move(sale));
  }
  return groups;
}

bool needs_enqueue_before_archive(const Sale& sale, const SaleIdSet& synced, const SaleIdSet& queued,
                                  const SaleIdSet& own_orders) {
  return !records::is_voided(sale.status) && !sales::is_foreign_order_sale(sale.id, own_orders) &&
         !synced.contains(sale.id) && !queued.contains(sale.id);
}

void prune_sale_stock_effects(const db::SharedPool& main) {
  constexpr std::string_view kLabel = "No se pudo podar sale_stock_effects";
  auto lease = main->acquire();
  if (!lease) {
    util::log::error("{}: {}", kLabel, lease.error().pool_text());
    return;
  }
  auto pruned = sales::prune_stock_effects(lease->connection(), util::now());
  if (!pruned) {
    util::log::error("{}: {}", kLabel, pruned.error().pool_text());
    return;
  }
  if (*pruned > 0) util::log::plain("sale_stock_effects: {} fila(s) vieja(s) podada(s)", *pruned);
}

Result<SaleIdSet> enqueue_unsynced_before_archive(const db::SharedPool& main, const std::vector<Sale>& sales) {
  std::vector<std::string> ids;
  ids.reserve(sales.size());
  for (const Sale& sale : sales) ids.push_back(sale.id);

  auto synced = TRY(sales::SaleRepository(main).get_synced_ids(ids));
  auto queued = TRY(outbox::queued_entity_ids(records::kinds::sale));
  auto own_orders = TRY(sales::own_order_sale_ids(main));
  const SaleIdSet synced_ids(synced.begin(), synced.end());
  const SaleIdSet queued_ids(queued.begin(), queued.end());

  std::int32_t queued_count = 0;
  SaleIdSet left_unqueued;
  for (const Sale& sale : sales) {
    if (!needs_enqueue_before_archive(sale, synced_ids, queued_ids, own_orders)) continue;
    const std::string upload = records::sale_upload_json(sale);
    auto row = outbox::enqueue({records::kinds::sale, sale.id, "create", upload}, outbox::QueueDatabase::Origin);
    if (!row) {
      util::log::error("No se pudo encolar la venta {} al archivar: {:?}", sale.id, row.error());
      left_unqueued.insert(sale.id);
      continue;
    }
    ++queued_count;
  }
  if (queued_count > 0) {
    util::log::warn(
        "Archivado: {} venta(s) del día no estaban subidas ni encoladas — se encolaron antes de archivar",
        queued_count);
  }
  return left_unqueued;
}

Result<void> copy_invoiced_hints(const db::SharedPool& main, const db::SharedPool& history,
                                 const std::vector<std::string>& sale_ids) {
  constexpr std::string_view kRead = "Anular venta (leer la pista de factura): ";
  constexpr std::string_view kCopy = "Anular venta (copiar la pista de factura): ";
  if (sale_ids.empty()) return {};
  auto hot = main->acquire();
  if (!hot) return http::db_failure(kRead, hot.error());
  std::optional<db::PooledConnection> copies;
  for (const std::string& id : sale_ids) {
    auto hint = db::sale_rows::invoiced_hint(hot->connection(), id);
    if (!hint) return http::db_failure(kRead, hint.error());
    if (!*hint || **hint == 0) continue;
    if (!copies) {
      auto acquired = history->acquire();
      if (!acquired) return http::db_failure(kCopy, acquired.error());
      copies.emplace(std::move(*acquired));
    }
    auto done = db::sale_rows::mark_invoiced_hint(**copies, id);
    if (!done) return http::db_failure(kCopy, done.error());
  }
  return {};
}

Result<void> archive_old_sales() {
  const util::Instant start = business_day_start(util::now());
  util::log::plain("date_string {}", util::to_rfc3339(start));

  auto hot = TRY(modules::build_sale_controller());
  const db::SharedPool& main = hot->pool();
  auto old = TRY(hot->get_old(start));
  prune_sale_stock_effects(main);
  if (old.empty()) return {};

  auto unqueued = enqueue_unsynced_before_archive(main, old);
  if (!unqueued) {
    util::log::error("No se pudo verificar/encolar las ventas sin subir; no se archiva hasta la próxima vuelta: {:?}",
                     unqueued.error());
    return std::unexpected(std::move(unqueued.error()));
  }

  auto history_pool = db::get_sales_pool();
  if (!history_pool) return http::db_failure("", history_pool.error());
  const SharedSaleHistory history = make_sale_history_repository(*history_pool);
  const std::string today = util::local_date_string(start);
  // A sale that should have been queued and was not stays in the hot table,
  // where the next pass tries again; its history copy is harmless.
  std::vector<std::string> to_delete;
  to_delete.reserve(old.size());
  for (const Sale& sale : old) {
    if (!unqueued->contains(sale.id)) to_delete.push_back(sale.id);
  }

  for (const auto& [day, day_sales] : group_by_business_day(std::move(old), today)) {
    BELMO_KILL_POINT("archive-before-day");
    if (auto copied = archive_day_sales(*history, day_sales); !copied) return copied;
    BELMO_KILL_POINT("archive-day-copied");
    std::vector<std::string> ids;
    ids.reserve(day_sales.size());
    for (const Sale& sale : day_sales) ids.push_back(sale.id);
    if (auto hinted = copy_invoiced_hints(main, *history_pool, ids); !hinted) return hinted;
    if (auto voided = copy_voided_statuses(*history_pool, day_sales); !voided) return voided;
    if (auto totals = recompute_day(*history, day, day_sales); !totals) return totals;
  }
  BELMO_KILL_POINT("archive-before-hot-delete");
  return hot->finish_sales(to_delete);
}


}  // namespace belmo::history
