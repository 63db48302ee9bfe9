// A business day's figures: its total, its number of sales and its amounts
// per payment method (`by_payment`, a compact JSON object text keyed by the
// method's decimal code in byte order, "{}" when empty), computed from the
// local history (`recompute_daily_total`, which writes the day's row) or
// from the backend's sales of a day (`day_totals_from_sales`, which only
// returns them); and `sales_resume_day_sales`, how other parts read one
// business day of the history.
//
// A sale counts when it is not voided (status neither 0 nor 2); its amount is
// the sum of unit price × quantity over its items (stored totals are not
// used). Sums are 32-bit and held at 4294967295 rather than wrapping.
//
// Any thread; the functions taking a repository block like its operations.
#pragma once

#include "modules/history/repository.hpp"
#include "records/sale_bootstrap.hpp"
#include "records/sale_record.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::history {

struct DayTotals {
  std::uint32_t total = 0;
  std::uint32_t sale_count = 0;
  std::string by_payment = "{}";

  friend bool operator==(const DayTotals&, const DayTotals&) = default;
};

// The `by_payment` text of amounts per payment-method code.
std::string by_payment_json(const std::map<std::uint8_t, std::uint32_t>& amounts);

// The business day of the history that starts on the local date of `at`
// (pass the day's 03:00 start), as `history_day_sales` gives it.
Result<std::vector<records::Sale>> sales_resume_day_sales(SaleHistoryRepository& repository, util::Instant at);

// Computes the day's figures from `sales` alone (a counting sale without
// items counts and gives its method a member) and upserts the day's row with
// updated_at now: a new day is "archived", an existing one keeps its status.
Result<void> recompute_daily_total(SaleHistoryRepository& repository, std::string_view business_day,
                                   const std::vector<records::Sale>& sales);

// The figures of the backend's sales of a day: a sale counts when its status
// is absent or neither 0 nor 2 and it has at least one item. Never fails.
DayTotals day_totals_from_sales(const std::vector<records::SaleBootstrap>& sales);

}  // namespace belmo::history
