// The kardex as the user reads it: one global list of stock movements,
// newest first, paged by a keyset cursor ("created_at|id" of the last entry)
// and filtered by type, origin and start time; and the hourly prune of rows
// older than 60 days, which never changes a stock.
//
// The listing runs on the caller's connection (the command's guarded one);
// the prune opens a connection of its own to the open business's
// database.sqlite. Any thread.
#pragma once

#include "db/connection.hpp"
#include "http/command_error.hpp"
#include "records/inventory_page.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace belmo::stock_movements {

inline constexpr std::uint32_t kDefaultPageSize = 50;
inline constexpr std::uint32_t kMaxPageSize = 1000;

// What a page asks for; absent values filter nothing.
struct KardexQuery {
  std::optional<std::uint32_t> limit;
  std::optional<std::string> cursor;
  std::optional<std::string> type;    // as stored: "IN", never "in"
  std::optional<std::string> origin;  // "sale", "purchase", "sale_void", "manual"
  std::optional<std::string> from;    // created_at at or after, as text
};

// Absent: 50; 0 becomes 1; above 1000 becomes 1000.
std::uint32_t effective_page_size(std::optional<std::uint32_t> limit);

// At most `limit` entries after the cursor; Unknown when the query or a row
// read fails.
std::expected<std::vector<records::StockMovementEntry>, http::CommandError> list_stock_movements(
    db::Connection& connection, std::uint32_t limit, const std::optional<std::string>& cursor,
    const std::optional<std::string>& type, const std::optional<std::string>& origin,
    const std::optional<std::string>& from);

// One page: a page holding exactly the limit reports the next cursor and
// hasMore, even when nothing follows.
std::expected<records::StockMovementsPage, http::CommandError> stock_movements_page(db::Connection& connection,
                                                                                    const KardexQuery& query);

// Deletes the rows written more than 60 days ago; logs what went. The
// hourly maintenance's last step (scope::MaintenancePasses).
void prune_kardex();

}  // namespace belmo::stock_movements
