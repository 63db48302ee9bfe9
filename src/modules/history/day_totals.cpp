/*
 * Folds a list of sales into a held total, a sale count and a per-method JSON text. Both ways of
 * doing it follow the same route: a sale passes the status test, its lines are summed by
 * sale_amount, and that one amount goes to the method's member and to the total, so both are built
 * from the same figures. They part at the end, where recompute_daily_total hands an upsert to the
 * repository and day_totals_from_sales returns a value. No state is kept between calls.
 */
#include "modules/history/day_totals.hpp"

#include "util/clock.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace belmo::history {
namespace {

// The room left is compared before adding, because a + b in 32 bits would wrap: 4294967290 + 10
// finds room only up to 4294967285 and gives 4294967295 instead of 4.
std::uint32_t add_held(std::uint32_t a, std::uint32_t b) { return a > kMaxAmount - b ? kMaxAmount : a + b; }

// The price is widened first so that the product is exact: 100000 × 50000 is 5000000000, which is
// then held at 4294967295.
std::uint32_t line_amount(std::uint32_t unit_price, std::uint16_t quantity) {
  const std::uint64_t product = static_cast<std::uint64_t>(unit_price) * quantity;
  return product > kMaxAmount ? kMaxAmount : static_cast<std::uint32_t>(product);
}

template <class Items>
std::uint32_t sale_amount(const Items& items) {
  std::uint32_t amount = 0;
  for (const auto& item : items) amount = add_held(amount, line_amount(item.product_unit_price, item.quantity));
  return amount;
}

bool counts(std::uint8_t status) { return status != 0 && status != 2; }

// Members keyed by the code's decimal text, so the map's order is the text's
// byte order ("10" before "2").
using ByPayment = std::map<std::string, std::uint32_t>;

// The member is created at 0 on first use, so a sale of amount 0 still leaves its method in the
// text.
void add_to(ByPayment& by_payment, std::uint8_t method, std::uint32_t amount) {
  auto& member = by_payment[fmt::format("{}", method)];
  member = add_held(member, amount);
}

std::string write_by_payment(const ByPayment& by_payment) {
  std::string out = "{";
  for (const auto& [key, amount] : by_payment) {
    if (out.size() > 1) out += ',';
    out += fmt::format("\"{}\":{}", key, amount);
  }
  out += '}';
  return out;
}

}  // namespace

std::string by_payment_json(const std::map<std::uint8_t, std::uint32_t>& amounts) {
  ByPayment by_payment;
  for (const auto& [method, amount] : amounts) add_to(by_payment, method, amount);
  return write_by_payment(by_payment);
}

Result<std::vector<records::Sale>> sales_resume_day_sales(SaleHistoryRepository& repository, util::Instant at) {
  return repository.history_day_sales(at);
}

Result<void> recompute_daily_total(SaleHistoryRepository& repository, std::string_view business_day,
                                   const std::vector<records::Sale>& sales) {
  ByPayment by_payment;
  std::uint32_t total = 0;
  std::uint32_t sale_count = 0;
  for (const auto& sale : sales) {
    if (!counts(sale.status)) continue;
    const std::uint32_t amount = sale_amount(sale.items);
    add_to(by_payment, sale.payment_method, amount);
    total = add_held(total, amount);
    if (sale_count < kMaxAmount) ++sale_count;
  }
  DailyTotalUpsert upsert;
  upsert.business_day = std::string(business_day);
  upsert.by_payment = write_by_payment(by_payment);
  upsert.updated_at = util::to_rfc3339(util::now());
  upsert.total = total;
  upsert.sale_count = sale_count;
  return repository.upsert_daily_total(upsert);
}

DayTotals day_totals_from_sales(const std::vector<records::SaleBootstrap>& sales) {
  ByPayment by_payment;
  DayTotals totals;
  for (const auto& sale : sales) {
    if (sale.status && !counts(*sale.status)) continue;
    if (sale.items.empty()) continue;
    const std::uint32_t amount = sale_amount(sale.items);
    add_to(by_payment, sale.payment_method, amount);
    totals.total = add_held(totals.total, amount);
    if (totals.sale_count < kMaxAmount) ++totals.sale_count;
  }
  totals.by_payment = write_by_payment(by_payment);
  return totals;
}

}  // namespace belmo::history
