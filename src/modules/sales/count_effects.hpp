// Keeping sales' stock effects consistent with a stock count from the
// server: a sale made before the count and not yet uploaded drops the
// counted ingredient from its snapshot (the count already saw it consumed);
// a sale made after it is deducted again, or queued in
// count_pending_rededucts until the server has it. Only snapshots of source
// 'local' take part.
//
// Synchronous, on the caller's connection inside the caller's transaction
// (the stock-movement applier's); any database error is returned and the
// caller rolls back.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "util/time.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::sales {

struct StockCountInfo {
  bool has_effective_stock = false;
  std::optional<util::Instant> counted_at;   // server clock
  std::optional<util::Instant> received_at;  // server clock
};

struct CountSalesOutcome {
  double quantity_rededucted = 0;
  std::uint32_t sales_rededucted = 0;
  std::uint32_t sales_absorbed = 0;
  std::uint32_t rededucts_queued = 0;

  friend bool operator==(const CountSalesOutcome&, const CountSalesOutcome&) = default;
};

// Removes the ingredients from the sale's lines and server ingredients;
// true when either list changed (and was written back).
std::expected<bool, db::DbError> skip_counted_ingredients(db::Connection& tx, std::string_view sale_id,
                                                          const std::vector<std::string>& ingredient_ids);

// Applies a count of `ingredient_id` to the local sales; `skew` moves local
// times onto the server's clock.
std::expected<CountSalesOutcome, db::DbError> apply_count_to_local_sales(db::Connection& tx,
                                                                         std::string_view ingredient_id,
                                                                         const StockCountInfo& count,
                                                                         std::chrono::milliseconds skew);

}  // namespace belmo::sales
