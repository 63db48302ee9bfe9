// The stock side of a sale's void: settling the sale's stock-effect snapshot
// (sale_stock_effects) by the caller's stock action, and the database.sqlite
// transaction of a void for a sale that is no longer in the hot sales table.
//
// Blocking; call from a task thread. `return_void_stock` and
// `return_local_snapshot` run on the caller's connection inside the caller's
// transaction and neither commit nor roll back.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "db/pool.hpp"
#include "db/stock_ledger.hpp"
#include "http/command_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::sales {

// What a void does with the stock the sale deducted.
enum class StockAction : std::uint8_t {
  GiveBack = 0,  // close the local snapshot as 'restored' and add its lines back
  Keep = 1,      // close the snapshot as 'kept'; the stock stays deducted
  Leave = 2,     // touch nothing; the backend's own return settles it later
};

// Any byte other than 0 and 1 means leave.
StockAction stock_action_from(std::uint8_t value);

// The kardex quantity text: rounded to 6 decimals (halves away from zero),
// shortest form ("2", "0.125").
std::string kardex_quantity_text(double quantity);

// The kardex row that gives a voided sale's ingredient back ("void_" + sale
// + "_" + ingredient), placed at `seq` when the server's return brought it;
// the stock grows by the quantity with all its digits.
db::stock::KardexRow void_return_row(std::string_view sale_id, std::string_view ingredient_id, double quantity,
                                     std::string_view at, std::optional<std::int64_t> seq);

// Applies the action to the sale's snapshot at `operation_time`. True only
// when the give-back closed an open local snapshot. A failing step is printed
// ("Anular venta ({step}): {error}") and gives Unknown.
std::expected<bool, http::CommandError> return_void_stock(db::Connection& tx, std::string_view sale_id,
                                                          std::string_view operation_time, StockAction action);

// The give-back alone, printing nothing; the first database error is given
// back to the caller.
std::expected<bool, db::DbError> return_local_snapshot(db::Connection& tx, std::string_view sale_id,
                                                       std::string_view operation_time);

// For a sale outside the hot table: in one transaction on the pool, the stock
// action, then the void's outbox row (unless a live void row of the sale is
// queued already, so a repeated void never queues a second one), then commit.
std::expected<void, http::CommandError> void_transaction(const db::SharedPool& pool, std::string_view sale_id,
                                                         StockAction action, std::optional<bool> restore_stock);

// Queues the void's outbox row inside `tx` with the current time as
// "voidedAt", unless a live void row of the sale is already queued. Errors
// of the outbox are returned unchanged; a failed look-up is printed.
std::expected<void, http::CommandError> queue_void_row(db::Connection& tx, std::string_view sale_id,
                                                       std::optional<bool> restore_stock);

}  // namespace belmo::sales
