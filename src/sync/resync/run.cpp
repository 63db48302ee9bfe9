#include "sync/resync/run.hpp"

#include "http/business_identity.hpp"
#include "http/command_error.hpp"
#include "records/sync_enums.hpp"
#include "scope/switch_lock.hpp"
#include "sync/resync/catalogue.hpp"
#include "sync/resync/company_step.hpp"
#include "sync/resync/orders_step.hpp"
#include "sync/resync/stock_steps.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace belmo::sync::resync {
namespace {

using SecondHalf = std::function<bool(const std::string&, bool)>;

std::mutex& second_half_mutex() {
  static std::mutex m;
  return m;
}
SecondHalf& second_half_override() {
  static SecondHalf override_;
  return override_;
}

}  // namespace

void step_line(std::string_view text) { util::log::line(util::log::Stream::Err, util::log::Color::None, text); }

namespace {

// A failing step's line: its text with the error's debug form, on standard
// error without colour. The run goes on after it.
void report_step(std::string_view what, const std::expected<void, http::CommandError>& done) {
  if (done) return;
  util::log::line(util::log::Stream::Err, util::log::Color::None,
                  fmt::format("Full resync: fallo sincronizando {}: {}", what,
                              http::command_error_debug_fmt(done.error())));
}

// The first half of the run reads one kind per step, its failure a line and
// the run going on. Every kind has its place here, so that a new kind is
// placed in the run on purpose (the switch has no default).
struct FirstHalfStep {
  std::string_view label;  // in the failure line ("fallo sincronizando {}")
  StepResult (*run)(bool prune);
};

constexpr std::optional<FirstHalfStep> first_half_step(records::SyncModule module) {
  using M = records::SyncModule;
  switch (module) {
    case M::Category: return FirstHalfStep{"categorías", &sync_categories};
    case M::Product: return FirstHalfStep{"productos", &sync_products};
    case M::Zone: return FirstHalfStep{"zonas", &sync_zones};
    case M::Table: return FirstHalfStep{"mesas", &sync_tables};
    case M::Customer: return FirstHalfStep{"clientes", &sync_customers};
    case M::Company: return FirstHalfStep{"la empresa", [](bool) { return sync_company_identity(); }};
    case M::Order: return FirstHalfStep{"órdenes", [](bool) { return sync_orders(); }};
    // Read by the second half's own steps, with the stock reads between
    // them (stock_steps.hpp).
    case M::Ingredient:
    case M::Sale:
    case M::Recipe:
    case M::Supplier:
    case M::Expense:
    // Never read as a list of their own: movements are the stock's history,
    // and this till keeps no yields.
    case M::StockMovement:
    case M::IngredientYield:
    case M::Unknown: return std::nullopt;
  }
  return std::nullopt;
}

// The first half's order: a category before the products that name it, a
// zone before its tables, the catalogue before the orders that use it.
constexpr records::SyncModule kFirstHalf[] = {
    records::SyncModule::Category, records::SyncModule::Product,  records::SyncModule::Zone,
    records::SyncModule::Table,    records::SyncModule::Customer, records::SyncModule::Company,
    records::SyncModule::Order,
};

constexpr bool every_step_placed_once() {
  for (int value = 0; value <= static_cast<int>(records::SyncModule::Unknown); ++value) {
    const auto module = static_cast<records::SyncModule>(value);
    int placed = 0;
    for (records::SyncModule in_order : kFirstHalf) placed += in_order == module ? 1 : 0;
    if (placed != (first_half_step(module).has_value() ? 1 : 0)) return false;
  }
  return true;
}
static_assert(every_step_placed_once(), "every kind with a first-half step stands once in its order");

bool second_half(const std::string& business, bool prune) {
  SecondHalf replaced;
  {
    std::lock_guard lock(second_half_mutex());
    replaced = second_half_override();
  }
  if (replaced) return replaced(business, prune);
  return run_sales_and_stock_steps(business, prune);
}

}  // namespace

std::atomic<bool>& sales_bootstrap_failed() {
  static std::atomic<bool> failed{false};
  return failed;
}

bool business_check(const std::string& business) {
  const std::optional<std::string> session = http::session_business_for_open();
  return session && *session == business && !scope::switch_waiting();
}

bool run_full_resync(const std::string& business, bool prune) {
  if (!business_check(business)) return false;

  for (records::SyncModule module : kFirstHalf) {
    const FirstHalfStep step = *first_half_step(module);
    report_step(step.label, step.run(prune));
    if (!business_check(business)) return false;
  }

  return second_half(business, prune);
}

namespace testing {

std::span<const records::SyncModule> first_half_order() { return kFirstHalf; }

void replace_sales_and_stock_steps(std::function<bool(const std::string&, bool)> steps) {
  std::lock_guard lock(second_half_mutex());
  second_half_override() = std::move(steps);
}

}  // namespace testing

}  // namespace belmo::sync::resync
