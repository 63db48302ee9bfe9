#include "sync/resync/run.hpp"

#include "http/business_identity.hpp"
#include "http/command_error.hpp"
#include "scope/switch_lock.hpp"
#include "sync/resync/catalogue.hpp"
#include "sync/resync/company_step.hpp"
#include "sync/resync/orders_step.hpp"
#include "sync/resync/stock_steps.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

#include <functional>
#include <mutex>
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

  report_step("categorías", sync_categories(prune));
  if (!business_check(business)) return false;
  report_step("productos", sync_products(prune));
  if (!business_check(business)) return false;
  report_step("zonas", sync_zones(prune));
  if (!business_check(business)) return false;
  report_step("mesas", sync_tables(prune));
  if (!business_check(business)) return false;
  report_step("clientes", sync_customers(prune));
  if (!business_check(business)) return false;
  report_step("la empresa", sync_company_identity());
  if (!business_check(business)) return false;
  report_step("órdenes", sync_orders());
  if (!business_check(business)) return false;

  return second_half(business, prune);
}

namespace testing {

void replace_sales_and_stock_steps(std::function<bool(const std::string&, bool)> steps) {
  std::lock_guard lock(second_half_mutex());
  second_half_override() = std::move(steps);
}

}  // namespace testing

}  // namespace belmo::sync::resync
