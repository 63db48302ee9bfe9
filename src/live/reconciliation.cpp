/*
 * Checks past business days of local sales against the backend and applies the differences. The
 * daily pass starts the loop over recent days, which reads each day's stored status and hands the
 * ones still open to the single-day routine. That routine gathers the local sales, posts their ids
 * and total, voids and requeues according to the reply, and writes the result to the day's row
 * last. A day's error travels back to the loop, which sorts it into refused or unresolved; one
 * unresolved day is enough to keep the pass from compacting and from marking today as done.
 */
#include "live/reconciliation.hpp"

#include "config/api_base_url.hpp"
#include "config/business_settings.hpp"
#include "config/store.hpp"
#include "db/error_log.hpp"
#include "db/pool.hpp"
#include "db/sales_database.hpp"
#include "http/db_failure.hpp"
#include "http/typed_requests.hpp"
#include "live/compaction.hpp"
#include "live/day_window.hpp"
#include "modules/history/day_totals.hpp"
#include "modules/history/repository.hpp"
#include "modules/sales/order_sales.hpp"
#include "modules/sales/repository.hpp"
#include "modules/sales/void_days.hpp"
#include "modules/sales/void_sale.hpp"
#include "outbox/classify.hpp"
#include "outbox/queue.hpp"
#include "outbox/readiness.hpp"
#include "outbox/sale_batch.hpp"
#include "records/entity_kind.hpp"
#include "records/history_records.hpp"
#include "records/sale_record.hpp"
#include "records/sale_selection.hpp"
#include "records/sync_reconciliation.hpp"
#include "util/business_day.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace belmo::live {
namespace {

using http::CommandError;
using Kind = CommandError::Kind;

constexpr std::string_view kDaySource = "reconciliation::reconcile_day";
constexpr std::string_view kRecentSource = "reconciliation::reconcile_recent_days";
// Counted back from yesterday, since the loop starts at one day before today; the current business
// day is not checked.
constexpr unsigned kDaysToCheck = 7;

struct Pools {
  db::SharedPool main;     // database.sqlite
  db::SharedPool history;  // sales.sqlite
};

// Turns the pool's plain text error into a CommandError, so that TRY can pass it on from functions
// that fail with that type.
std::expected<db::SharedPool, CommandError> opened(std::expected<db::SharedPool, std::string> pool) {
  if (!pool) return http::db_failure("", pool.error());
  return std::move(*pool);
}

// Gives both pools or an error: TRY leaves at the first one that does not open, so the helpers
// that take Pools need no check of their own.
std::expected<Pools, CommandError> open_pools() {
  auto main = TRY(opened(db::get_pool()));
  auto history = TRY(opened(db::get_sales_pool()));
  return Pools{std::move(main), std::move(history)};
}

// The day's local sales, each once: active copies only, the hot copy before
// the history's; and the ids of the sales voided in any copy.
struct LocalDay {
  std::vector<records::Sale> sales;
  // May share an id with `sales`, when one copy of a sale is active and the other voided.
  // Requeueing relies on that overlap.
  std::unordered_set<std::string> voided_somewhere;
};

std::expected<LocalDay, CommandError> local_day_sales(const Pools& pools, util::Instant start, util::Instant end) {
  auto hot = TRY(sales::SaleRepository(pools.main).get_by_range(start, end));
  auto repository = history::make_sale_history_repository(pools.history);
  auto archived = TRY(history::sales_resume_day_sales(*repository, start));

  LocalDay day;
  std::unordered_set<std::string> kept;
  // The hot list goes first because the first active copy of an id wins. With A in both lists and
  // B only in the history, the result is the hot A and the archived B.
  for (auto* list : {&hot, &archived}) {
    for (records::Sale& sale : *list) {
      // Tested before the id enters `kept`, so a voided hot copy does not shut out an active
      // archived one: that sale is still listed and counted, and its id is also noted as voided.
      if (records::is_voided(sale.status)) {
        day.voided_somewhere.insert(sale.id);
        continue;
      }
      if (kept.insert(sale.id).second) day.sales.push_back(std::move(sale));
    }
  }
  return day;
}

// Quantity × unit price over every item, in 32-bit arithmetic that wraps,
// as the backend reckons the client's total.
std::uint32_t local_total(const std::vector<records::Sale>& sales) {
  std::uint32_t total = 0;
  for (const records::Sale& sale : sales) {
    for (const records::SaleItem& item : sale.items) {
      // Items of 3 at 1500 and 1 at 2000 add 4500 and 2000, giving 6500. The quantity is cast
      // first so the product is unsigned, where overflow wraps instead of being undefined.
      total += static_cast<std::uint32_t>(item.quantity) * item.product_unit_price;
    }
  }
  return total;
}

// Tells three results apart: an error, no row for the day, and a row updated. None of them is
// returned, so a failed write here does not change what the reconciliation reports.
void record_reconcile_result(const Pools& pools, const history::ReconcileOutcome& outcome) {
  auto changed = history::make_sale_history_repository(pools.history)->set_day_reconcile_result(outcome);
  if (!changed) {
    util::log::error("No se pudo registrar la reconciliación de {}: {:?}", outcome.business_day, changed.error());
  } else if (!*changed) {
    util::log::plain("Reconciliación {}: sin fila en daily_totals (día no archivado), no se registró",
                     outcome.business_day);
  }
}

// Voids here what the backend voided; gives how many this call voided.
unsigned void_server_voided_sales(const Pools& pools, const std::vector<std::string>& voided_on_server) {
  unsigned voided_here = 0;
  for (const std::string& id : voided_on_server) {
    // A sale that cannot be voided is logged and the loop goes on with the next id. Success with
    // any outcome other than voided is not counted, so the number can be lower than the list's
    // length without an error.
    auto outcome = sales::void_sale_locally(id, sales::StockAction::Leave, std::nullopt, std::nullopt,
                                            sales::VoidPools{pools.main, pools.history});
    if (!outcome) {
      util::log::error("No se pudo anular localmente la venta {} (anulada en el servidor): {:?}", id, outcome.error());
    } else if (*outcome == sales::kOutcomeVoided) {
      ++voided_here;
    }
  }
  return voided_here;
}

// Queues again, as creates, the active local sales the backend lacks: not
// those it voided, not those already queued, not another till's order sales,
// and never a sale voided in any local copy (its create would revive it).
unsigned requeue_missing_sales(const Pools& pools, const LocalDay& day, const records::ReconcileResponse& reply) {
  // With A and B missing on the server and B also voided there, only A stays a candidate.
  const std::vector<std::string> candidates = records::ids_not_in(reply.missing_on_server, reply.voided_on_server);
  if (candidates.empty()) return 0;

  records::IdSet queued;
  if (auto ids = outbox::queued_entity_ids(records::kinds::sale)) {
    queued.insert(ids->begin(), ids->end());
  } else {
    util::log::error("No se pudo leer la cola para reencolar faltantes: {:?}", ids.error());
  }
  records::IdSet own;
  if (auto ids = sales::own_order_sale_ids(pools.main)) {
    own = std::move(*ids);
  } else {
    util::log::error("No se pudo leer own_order_sales para reencolar faltantes: {:?}", ids.error());
  }

  unsigned requeued = 0;
  for (const records::Sale* sale : records::sales_to_requeue(day.sales, candidates, queued, own)) {
    // `day.sales` holds active copies, but the other copy of the same sale may be voided: one
    // active in the hot table and voided in the history passes the selection above and is stopped
    // here.
    if (day.voided_somewhere.contains(sale->id)) continue;
    const std::string payload = records::sale_to_json_string(*sale);
    // A sale that fails to enter the queue is skipped alone and left out of the count; the
    // remaining ones are still tried.
    if (auto queued_now = outbox::enqueue({records::kinds::sale, sale->id, "create", payload}, outbox::QueueDatabase::Origin);
        !queued_now) {
      util::log::error("No se pudo reencolar la venta {}: {:?}", sale->id, queued_now.error());
      continue;
    }
    ++requeued;
  }
  return requeued;
}

// Writes the ids quoted and separated by commas, such as ["a", "b"]; an empty list gives [].
std::string debug_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{:?}", ids[i]);
  }
  return out + "]";
}

// Refused for good: the reply could not be read, or the outbox would give a
// row up for the same error.
bool counts_as_refused(const CommandError& error) {
  // Decided here, before the outbox rules are asked, so an unreadable reply counts as refused
  // whatever they would say.
  if (error.is(Kind::ParseError)) return true;
  return outbox::classify_sync_error(records::kinds::sale, "reconcile", error, {}) == outbox::SyncErrorClass::DeadNow;
}

std::string business_day_before(std::string_view today, unsigned days_back) {
  const auto date = util::parse_day(today);
  if (!date) return std::string(today);
  // The subtraction is done on a count of days, so it crosses month ends and leap days: 1 March
  // 2024 less 2 days is 28 February 2024.
  return util::format_day(std::chrono::year_month_day{std::chrono::sys_days{*date} - std::chrono::days{days_back}});
}

}  // namespace

std::int64_t stored_server_total(double total) {
  // Has to come first: comparisons with not-a-number are false, so it would pass both limits below
  // and reach a cast with undefined behaviour.
  if (std::isnan(total)) return 0;
  const double rounded = std::round(total);
  // 2^63 is exactly representable; anything at or past it does not fit.
  constexpr double kLimit = 9'223'372'036'854'775'808.0;
  // The two limits differ on purpose. 2^63 is one more than the largest 64-bit value, so equality
  // is already too big, while -2^63 is exactly the smallest one and can be cast.
  if (rounded >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (rounded < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

std::expected<void, CommandError> reconcile_day(std::string_view day) {
  auto window = TRY(business_day_window(day));
  auto pools = TRY(open_pools());
  // An error up to this point returns before any request is sent and leaves the day's row
  // untouched.
  auto local = TRY(local_day_sales(pools, window.first, window.second));

  records::ReconcileDayRequest request;
  request.business_day = std::string(day);
  // The ids and the total come from the same list, so both describe the same set of sales to the
  // backend.
  for (const records::Sale& sale : local.sales) request.sale_ids.push_back(sale.id);
  request.client_total = local_total(local.sales);
  const std::string body = records::reconcile_day_request_to_json(request);

  auto reply = http::api_post<records::ReconcileResponse>(config::api_base_url(), "sales/reconcile", body, true);
  if (!reply) {
    // Only the error text is filled in; the verified flag and the server total stay empty because
    // no answer gave them.
    record_reconcile_result(pools, {std::string(day), std::nullopt, std::nullopt,
                                     http::command_error_debug_fmt(reply.error())});
    return std::unexpected(reply.error());
  }

  const unsigned voided_here = void_server_voided_sales(pools, reply->voided_on_server);
  // `local` was read before the voids just applied, so it still shows those sales as active. The
  // reply's voided list is what keeps them out of the queue.
  const unsigned requeued = requeue_missing_sales(pools, local, *reply);

  // These sales are only reported, with their ids in the details; nothing is downloaded here.
  if (!reply->missing_on_client.empty()) {
    db::log_error(db::ErrorCategory::Archive, db::ErrorSeverity::Error, db::ErrorOperation::Download,
                  fmt::format("Reconciliación {}: el servidor tiene {} venta(s) que este equipo no", day,
                              reply->missing_on_client.size()),
                  {.source = std::string(kDaySource),
                   .entity = std::string(records::kinds::sale),
                   .entity_id = std::nullopt,
                   .http_status = std::nullopt,
                   .attempt = std::nullopt,
                   .details = debug_list(reply->missing_on_client)});
  }

  record_reconcile_result(pools,
                          {std::string(day), reply->verified, stored_server_total(reply->server_total), std::nullopt});

  if (reply->verified) {
    util::log::success("Reconciliación {}: cuadra ({} ventas, {})", day, reply->server_count, request.client_total);
  } else {
    // A mismatch is logged but still ends in success, so the loop counts the day as reviewed and
    // it does not hold back the daily pass. The local figures below are those sent in the request,
    // before any void.
    db::log_error(
        db::ErrorCategory::Archive, db::ErrorSeverity::Error, db::ErrorOperation::Validation,
        fmt::format("Reconciliación {}: el día NO cuadra con el servidor", day),
        {.source = std::string(kDaySource),
         .entity = std::string(records::kinds::sale),
         .entity_id = std::string(day),
         .http_status = std::nullopt,
         .attempt = std::nullopt,
         .details = fmt::format("local {} ventas/{}, servidor {} ventas/{}; {} reencoladas, {} faltan acá, {} anuladas "
                                "allá (anuladas acá: {})",
                                local.sales.size(), request.client_total, reply->server_count, reply->server_total,
                                requeued, reply->missing_on_client.size(), reply->voided_on_server.size(),
                                voided_here)});
  }
  return {};
}

ReconcileSummary reconcile_recent_days(unsigned days) {
  ReconcileSummary summary;
  auto history_pool = opened(db::get_sales_pool());
  if (!history_pool) {
    // Nothing can be read: the day stays open for the next cycle.
    summary.unresolved = 1;
    return summary;
  }
  auto repository = history::make_sale_history_repository(*history_pool);
  sales::recompute_compacted_day(*history_pool);

  for (unsigned i = 1; i <= days; ++i) {
    const std::string day = business_day_before(util::business_day_of(util::now()), i);
    auto status = repository->day_status(day);
    if (!status) {
      util::log::error("No se pudo leer el estado de {}: {:?}", day, status.error());
      ++summary.unresolved;
      continue;
    }
    // The empty status is tested first because the comparisons dereference it. A day without a
    // stored status is skipped and counted nowhere.
    if (!*status || **status == "verified" || **status == "compacted") continue;

    auto reconciled = reconcile_day(day);
    if (reconciled) {
      // Refused days are kept apart from unresolved ones because only the latter make the pass run
      // again. One refused day and one timed-out day give rejected 1 and unresolved 1, so the pass
      // repeats; the refused day alone would let it finish.
      ++summary.reviewed;
    } else if (counts_as_refused(reconciled.error())) {
      db::log_error(db::ErrorCategory::Archive, db::ErrorSeverity::Warning, db::ErrorOperation::Upload,
                    fmt::format("Reconciliación de {} rechazada por el servidor, no se reintenta hoy", day),
                    {.source = std::string(kRecentSource),
                     .entity = std::string(records::kinds::sale),
                     .entity_id = day,
                     .http_status = outbox::error_http_status(reconciled.error()),
                     .attempt = std::nullopt,
                     .details = http::command_error_debug_fmt(reconciled.error())});
      ++summary.rejected;
    } else {
      util::log::warn("Reconciliación de {} falló, se reintenta el próximo ciclo: {:?}", day, reconciled.error());
      ++summary.unresolved;
    }
  }
  return summary;
}

void daily_reconciliation_pass() {
  // Read once and stored at the end, so a pass that runs past the change of business day marks the
  // day it began on, and the new day still gets its own pass.
  const std::string today = util::business_day_of(util::now());
  if (config::config_snapshot().last_reconcile_day == today) return;

  const ReconcileSummary summary = reconcile_recent_days(kDaysToCheck);
  if (summary.unresolved > 0) {
    util::log::warn("Reconciliación diaria incompleta ({} día(s) sin resolver), se reintenta en el próximo ciclo",
                    summary.unresolved);
    // Leaves before the compaction and before the day is stored, so the next call starts over;
    // days whose status is verified by then are skipped.
    return;
  }
  if (summary.reviewed > 0 || summary.rejected > 0) {
    util::log::success("Reconciliación diaria: {} día(s) revisados, {} rechazados por el servidor", summary.reviewed,
                       summary.rejected);
  }
  // A failed compaction only warns: the day is still stored below, so this pass does not try it
  // again until the next business day.
  if (auto compacted = compact_verified_days(); !compacted) {
    util::log::warn("Compactación diaria falló: {:?}", compacted.error());
  } else if (compacted->days > 0) {
    util::log::success("Compactación diaria: {} día(s) compactados, {} venta(s) liberadas", compacted->days,
                       compacted->sales);
  }
  config::apply_settings_update({.last_reconcile_day = today});
}

}  // namespace belmo::live
