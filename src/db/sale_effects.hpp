// The one owner of the rows an ingredient's stock is derived from beside the
// kardex: a sale's stock effect (`sale_stock_effects`, one row per sale: what
// its lines deducted, where it stands in the server's order, whether a void
// has closed it) and the re-deductions a stock count left waiting for the
// server (`count_pending_rededucts`). Every statement that writes either
// table is here, named for what it does; the stock ledger (db/stock_ledger)
// decides what moves the stock and writes these rows through it, as do the
// sales, the voids, the counts and the upload's bookkeeping. The schema steps
// (db/main_database.cpp) stay outside.
//
// Each function runs on the caller's connection (inside the caller's
// transaction when it holds one), gives the rows changed, and gives the
// database's error as it came.
#pragma once

#include "db/db_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace belmo::db {
class Connection;
}  // namespace belmo::db

namespace belmo::db::sale_effects {

using Changed = std::expected<std::int64_t, DbError>;

// ---- a new effect (a sale that has one keeps it) ----

// The effect recorded with a sale: its lines, source, deduction time and the
// ingredients left to the server.
Changed insert_recorded(Connection& c, std::string_view sale_id, std::string_view lines, std::string_view source,
                        std::string_view deducted_at, std::string_view server_ingredients);
// The same with its order fields (see set_local_order), in one statement:
// a new sale's effect, written with its place among the stock's rows, and
// with its first-send stamp when the sale's own push is to send it.
Changed insert_recorded_in_order(Connection& c, std::string_view sale_id, std::string_view lines,
                                 std::string_view source, std::string_view deducted_at,
                                 std::string_view server_ingredients, std::int64_t local_order,
                                 std::string_view occurred_at, std::optional<std::string_view> first_sent_at);
// A local effect written for a sale recorded before effects were kept,
// from its kardex rows: open, and outside the stock figure.
Changed insert_from_kardex(Connection& c, std::string_view sale_id, std::string_view lines,
                           std::string_view deducted_at);
// The server's return of a sale this till holds no effect of: closed as
// given back at `at`, with no lines.
Changed insert_server_restored(Connection& c, std::string_view sale_id, std::string_view at);
// A local effect made by a re-deduction (no INSERT OR IGNORE: the caller
// found none).
Changed insert_rededucted(Connection& c, std::string_view sale_id, std::string_view lines,
                          std::string_view deducted_at, std::string_view server_ingredients);

// ---- closing and reopening ----

// An open local effect given back at `at`.
Changed close_local_restored(Connection& c, std::string_view sale_id, std::string_view at);
// An open effect of any source kept at `at`.
Changed close_kept(Connection& c, std::string_view sale_id, std::string_view at);
// A kept local effect open again.
Changed reopen_kept_local(Connection& c, std::string_view sale_id);
// The effect of a sale waiting for the server's return forgotten.
Changed forget_awaiting_server(Connection& c, std::string_view sale_id);
// A sale waiting for the server's return: the server's, given back at `at`.
Changed close_awaiting_server_restored(Connection& c, std::string_view sale_id, std::string_view at);

// ---- lines ----

Changed set_lines(Connection& c, std::string_view sale_id, std::string_view lines);
Changed set_lines_and_server_ingredients(Connection& c, std::string_view sale_id, std::string_view lines,
                                         std::string_view server_ingredients);
// A re-deduction's lines, the effect local again.
Changed set_rededucted(Connection& c, std::string_view sale_id, std::string_view lines,
                       std::string_view server_ingredients);

// ---- the first send ----

// The first-send stamp of a sale, and of a JSON array of sale ids, where
// none is written yet.
Changed stamp_first_sent(Connection& c, std::string_view sale_id, std::string_view at);
Changed stamp_first_sent_of(Connection& c, std::string_view ids_json, std::string_view at);

// ---- the place in the server's order ----

// Placed at `seq` when not placed yet: one sale, and a JSON array of them.
Changed place(Connection& c, std::string_view sale_id, std::int64_t seq);
Changed place_each_of(Connection& c, std::string_view ids_json, std::int64_t seq);
// The order fields of a new effect: its local order and the moment of sale.
Changed set_local_order(Connection& c, std::string_view sale_id, std::int64_t local_order,
                        std::string_view occurred_at);
// New lines at a new place (none: not placed), whatever the place was.
Changed set_lines_and_place(Connection& c, std::string_view sale_id, std::string_view lines,
                            std::optional<std::int64_t> seq);

// ---- removal ----

// The effect pruned.
Changed remove(Connection& c, std::string_view sale_id);

// ---- count_pending_rededucts ----

// The re-deductions waiting for a count of the ingredient, and those of a
// sale, settled.
Changed forget_pending_rededucts_of_ingredient(Connection& c, std::string_view ingredient_id);
Changed forget_pending_rededucts_of_sale(Connection& c, std::string_view sale_id);

}  // namespace belmo::db::sale_effects
