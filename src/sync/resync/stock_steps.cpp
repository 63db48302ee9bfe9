#include "sync/resync/stock_steps.hpp"

#include "config/business_settings.hpp"
#include "db/error_log.hpp"
#include "http/business_identity.hpp"
#include "http/command_error.hpp"
#include "http/trusted_time.hpp"
#include "modules/expenses/resync.hpp"
#include "modules/ingredients/remote.hpp"
#include "modules/stock_movements/rededuction.hpp"
#include "modules/suppliers/sync.hpp"
#include "records/entity_kind.hpp"
#include "scope/switch_lock.hpp"
#include "sync/resync/ingredient_fetch.hpp"
#include "sync/resync/recipes_step.hpp"
#include "sync/resync/run.hpp"
#include "sync/resync/sales_bootstrap.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace belmo::sync::resync {
namespace {

using stock_movements::IngredientReadTime;

// The run's lines go to standard error without colour.
std::string debug(const http::CommandError& error) { return http::command_error_debug_fmt(error); }

// The check after the sales download and after the re-deduction: the open
// business's session still names `business`, and no switch waits.
bool still_open(const std::string& business) {
  return http::resync_business_still_open(business) && !scope::switch_waiting();
}

// The server's time of the replies of one task scope: its own read time when
// a reply carried "x-read-at", else its Date, else unknown.
IngredientReadTime read_time_of(const http::ServerTimeSample& sample) {
  if (sample.read_at) return {IngredientReadTime::Kind::Exact, *sample.read_at};
  if (sample.date) return {IngredientReadTime::Kind::Approximate, *sample.date};
  return {};
}

struct PreFetch {
  std::optional<std::vector<records::Ingredient>> list;
  IngredientReadTime read_time;
};

// Step 8: the ingredient list read before the sales, with the server's time
// of that read (taken whether the request succeeded or not).
PreFetch prefetch_ingredients() {
  PreFetch out;
  std::expected<std::vector<records::Ingredient>, http::CommandError> fetched;
  {
    runtime::TaskLocal<http::ServerTimeSample>::Guard sample(http::kServerTimeSample, http::ServerTimeSample{});
    fetched = fetch_remote_ingredients();
    if (const http::ServerTimeSample* seen = http::kServerTimeSample.get()) out.read_time = read_time_of(*seen);
  }
  if (fetched) {
    out.list = std::move(*fetched);
  } else {
    step_line(fmt::format("Full resync: no se pudieron pedir los insumos antes de las ventas ({}); se piden después",
                          debug(fetched.error())));
  }
  return out;
}

// Step 9's failure: the flag for the gate, the first-download back-off and,
// when it was counted, its error-log row.
void record_sales_failure(const http::CommandError& error) {
  const std::string error_text = debug(error);
  step_line(fmt::format(
      "Full resync: fallo sincronizando ventas: {}; el bootstrap queda pendiente y se rehace en la próxima pasada",
      error_text));
  sales_bootstrap_failed().store(true);
  const std::optional<util::Instant> next = config::set_bootstrap_backoff(error_text);
  if (!next) return;
  db::log_error(db::ErrorCategory::Sync, db::ErrorSeverity::Warning, db::ErrorOperation::Download,
                "La descarga inicial de ventas está fallando; el bootstrap se reintenta con espera",
                db::ErrorContext{.source = "sincronizer::run_full_resync",
                                 .entity = std::string(records::kinds::sale),
                                 .details = fmt::format("{}; próximo intento: {}", error_text, util::to_rfc3339(*next))});
}

// Step 10: the ingredients this device lacks, from the pre-fetched list when
// there is one (its created ids are the snapshot set), else fetched now (no
// snapshot). Never stops the run.
std::set<std::string> store_ingredients(std::optional<std::vector<records::Ingredient>> prefetched) {
  const std::string parse_error = debug(http::CommandError::parse_error());
  if (prefetched) {
    auto created = ingredients::resync_ingredients(*prefetched);
    if (!created) {
      step_line(fmt::format("Full resync: fallo sincronizando insumos: {}", parse_error));
      return {};
    }
    return std::move(*created);
  }
  auto fetched = fetch_remote_ingredients();
  if (!fetched) {
    step_line(fmt::format("Full resync: fallo sincronizando insumos: {}", debug(fetched.error())));
    return {};
  }
  if (!ingredients::resync_ingredients(*fetched)) {
    step_line(fmt::format("Full resync: fallo sincronizando insumos: {}", parse_error));
  }
  return {};
}

}  // namespace

bool run_sales_and_stock_steps(const std::string& business, bool prune) {
  // 8: the ingredient pre-fetch.
  PreFetch prefetch = prefetch_ingredients();
  if (!business_check(business)) return false;

  // 9: the sales; a failure ends the run.
  auto sales = sync_sales();
  if (!sales) {
    record_sales_failure(sales.error());
    return false;
  }
  if (!still_open(business)) return false;

  // 10 and 11: the ingredients and the reads of the stock they start from.
  const std::set<std::string> snapshot_ids = store_ingredients(std::move(prefetch.list));
  const IngredientReadTime& read_time = prefetch.read_time;
  ingredients::record_ingredient_snapshot_reads(
      snapshot_ids,
      read_time.kind == IngredientReadTime::Kind::Exact ? std::optional<util::Instant>(read_time.at) : std::nullopt);
  if (!business_check(business)) return false;

  // 12 and 13: the recipes, then the sales that reached the server after the
  // ingredient read, deducted again from the ingredients created here.
  if (auto recipes = sync_recipes(); !recipes) {
    step_line(fmt::format("Full resync: fallo sincronizando recetas: {}", debug(recipes.error())));
  }
  stock_movements::rededuct_sales_after_snapshot(*sales, read_time, snapshot_ids);
  if (!still_open(business)) return false;

  // 14: the suppliers.
  if (auto suppliers = suppliers::sync_suppliers(prune); !suppliers) {
    step_line(fmt::format("Full resync: fallo sincronizando proveedores: {}", debug(suppliers.error())));
  }
  if (!business_check(business)) return false;

  // 15: the expenses, and the last check gives the run's result.
  if (auto expenses = expenses::sync_expenses(); !expenses) {
    step_line(fmt::format("Full resync: fallo sincronizando gastos: {}", debug(expenses.error())));
  }
  return business_check(business);
}

}  // namespace belmo::sync::resync
